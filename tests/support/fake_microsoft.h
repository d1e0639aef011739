// The Microsoft identity platform and Microsoft Graph played on 127.0.0.1 over real TLS, under
// their own names (login.microsoftonline.com, graph.microsoft.com) through the resolver table's
// port form. The identity side speaks the authorization-code grant with PKCE: /authorize checks
// the client id, the loopback redirect, S256 and the state and redirects with a one-time code;
// /token checks the verifier, rotates refresh tokens, refuses spent or revoked ones with
// invalid_grant and can be made to throttle; Graph answers /me for a live access token.
#pragma once

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/loopback_tls_server.h"

namespace zorvik::test {

class FakeMicrosoft {
 public:
  // An answer given once, in place of the next /token answer.
  struct Scripted {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;
  };

  explicit FakeMicrosoft(std::string client_id) : client_id_(std::move(client_id)) {}

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  // The resolver table's entries, as ZORVIK_TEST_RESOLVE writes them.
  std::string resolve_variable() const {
    const std::string to = "=127.0.0.1/" + std::to_string(port());
    return "+login.microsoftonline.com" + to + ";+graph.microsoft.com" + to;
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }
  // Every token and code the fake handed out, for the tests that look for them where they must not be.
  std::vector<std::string> secrets_issued() const {
    std::lock_guard lock(mutex_);
    return issued_;
  }

  // A live access and refresh token, as a sign-in would have left them.
  std::pair<std::string, std::string> mint(const std::string& scope = "User.Read") {
    std::lock_guard lock(mutex_);
    const Json pair = tokens_for(scope);
    return {pair["access_token"].get<std::string>(), pair["refresh_token"].get<std::string>()};
  }

  void revoke_refresh_tokens() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.clear();
  }
  void script_token_answer(Scripted answer) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(answer));
  }
  // The next refresh is held until release_refresh(); held_refresh() tells when it has come.
  void hold_next_refresh() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool refresh_is_held() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release_refresh() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // What /me answers: mail, userPrincipalName, displayName (none: the key left out).
  void set_me(std::optional<std::string> mail, std::optional<std::string> principal, std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    me_ = Json{{"id", "00000000-0000-0000-0000-0000000000aa"}};
    if (mail) me_["mail"] = *mail;
    if (principal) me_["userPrincipalName"] = *principal;
    if (name) me_["displayName"] = *name;
  }
  // The authorize page answers the redirect with this error in place of a code.
  void deny_authorization(std::string error, std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    deny_ = std::pair{std::move(error), std::move(description)};
  }
  // A Graph path's answer in place of the default 404.
  void set_graph_answer(std::string target, Scripted answer) {
    std::lock_guard lock(mutex_);
    graph_[std::move(target)] = std::move(answer);
  }

  static std::map<std::string, std::string> form(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = std::min(text.find('&', start), text.size());
      const auto piece = text.substr(start, end - start);
      start = end + 1;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      out[decode(piece.substr(0, eq))] = decode(piece.substr(eq + 1));
    }
    return out;
  }
  static std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  static std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string scope;
  };

  void answer(ServerExchange& ex) {
    const auto& request = ex.request();
    const std::string host = request.header("host");
    const auto question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    if (host == "login.microsoftonline.com" && path == "/common/oauth2/v2.0/authorize" && request.method == "GET")
      return authorize(ex, form(query));
    if (host == "login.microsoftonline.com" && path == "/common/oauth2/v2.0/token" && request.method == "POST")
      return token(ex, form(request.body));
    if (host == "graph.microsoft.com") return graph(ex);
    ex.send_whole(404, "text/plain", "no such endpoint");
  }

  static void json_answer(ServerExchange& ex, int status, const Json& body, std::vector<std::string> headers = {}) {
    ex.send_whole(status, "application/json", body.dump(), headers);
  }
  static void oauth_error(ServerExchange& ex, int status, const std::string& error, const std::string& description) {
    json_answer(ex, status, Json{{"error", error}, {"error_description", description}});
  }

  static bool loopback_redirect(const std::string& uri) {
    const std::string prefix = "http://localhost:";
    const std::string suffix = "/oauth/callback";
    if (!uri.starts_with(prefix) || !uri.ends_with(suffix)) return false;
    const std::string port = uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size());
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  }

  std::string issue(std::string_view kind) {
    std::string value = std::string(kind) + "-" + random_hex(16);
    issued_.push_back(value);
    return value;
  }

  void authorize(ServerExchange& ex, std::map<std::string, std::string> q) {
    std::unique_lock lock(mutex_);
    if (q["client_id"] != client_id_ || q["response_type"] != "code" || !loopback_redirect(q["redirect_uri"]) ||
        q["code_challenge_method"] != "S256" || q["code_challenge"].size() != 43 || q["state"].empty() ||
        q["response_mode"] != "query")
      return (void)ex.send_whole(400, "text/plain", "AADSTS900144: the request is malformed");
    std::string location = q["redirect_uri"];
    if (deny_) {
      location += "?error=" + encode(deny_->first);
      if (deny_->second) location += "&error_description=" + encode(*deny_->second);
    } else {
      const std::string code = issue("code");
      codes_[code] = Grant{q["code_challenge"], q["redirect_uri"], q["scope"]};
      location += "?code=" + code;
    }
    location += "&state=" + encode(q["state"]);
    lock.unlock();
    ex.send_whole(302, "text/html", "", {"Location: " + location});
  }

  Json tokens_for(const std::string& scope) {
    const std::string refresh = issue("rt");
    refresh_tokens_.insert(refresh);
    const std::string access = issue("at");
    access_tokens_.insert(access);
    return Json{{"token_type", "Bearer"},
                {"scope", scope},
                {"expires_in", 3600},
                {"access_token", access},
                {"refresh_token", refresh}};
  }

  void token(ServerExchange& ex, std::map<std::string, std::string> f) {
    std::unique_lock lock(mutex_);
    ++token_requests_;
    if (f["grant_type"] == "refresh_token" && hold_) {
      holding_ = true;
      changed_.wait(lock, [&] { return !hold_; });
      holding_ = false;
    }
    if (!scripted_.empty()) {
      Scripted once = std::move(scripted_.front());
      scripted_.pop_front();
      lock.unlock();
      return (void)ex.send_whole(once.status, "application/json", once.body, once.headers);
    }
    if (f["client_id"] != client_id_)
      return oauth_error(ex, 400, "unauthorized_client", "AADSTS700016: unknown application");
    if (f["grant_type"] == "authorization_code") {
      const auto grant = codes_.find(f["code"]);
      if (grant == codes_.end()) return oauth_error(ex, 400, "invalid_grant", "AADSTS70008: the code has expired");
      const Grant g = grant->second;
      codes_.erase(grant);  // a code is good once
      const auto digest = sha256(f["code_verifier"]);
      if (base64::encode(digest, base64::Form::url_unpadded) != g.challenge)
        return oauth_error(ex, 400, "invalid_grant", "AADSTS501481: the code verifier does not match");
      if (f["redirect_uri"] != g.redirect_uri)
        return oauth_error(ex, 400, "invalid_grant", "AADSTS70000: redirect_uri differs");
      return json_answer(ex, 200, tokens_for(f["scope"]));
    }
    if (f["grant_type"] == "refresh_token") {
      // Rotation: a refresh token is spent by its use.
      if (refresh_tokens_.erase(f["refresh_token"]) == 0)
        return oauth_error(ex, 400, "invalid_grant", "AADSTS700082: The refresh token has expired.");
      return json_answer(ex, 200, tokens_for(f["scope"]));
    }
    oauth_error(ex, 400, "unsupported_grant_type", "AADSTS70003");
  }

  void graph(ServerExchange& ex) {
    std::unique_lock lock(mutex_);
    const std::string auth = ex.request().header("authorization");
    if (!auth.starts_with("Bearer ") || !access_tokens_.contains(auth.substr(7))) {
      lock.unlock();
      return json_answer(ex, 401, Json{{"error", {{"code", "InvalidAuthenticationToken"}}}});
    }
    if (const auto scripted = graph_.find(ex.request().target); scripted != graph_.end()) {
      const Scripted once = scripted->second;
      lock.unlock();
      return (void)ex.send_whole(once.status, "application/json", once.body, once.headers);
    }
    if (ex.request().target == "/v1.0/me") {
      const Json me = me_;
      lock.unlock();
      return json_answer(ex, 200, me);
    }
    lock.unlock();
    json_answer(ex, 404, Json{{"error", {{"code", "ResourceNotFound"}}}});
  }

  std::string client_id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Grant> codes_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> access_tokens_;
  std::vector<std::string> issued_;
  std::deque<Scripted> scripted_;
  std::map<std::string, Scripted> graph_;
  std::optional<std::pair<std::string, std::optional<std::string>>> deny_;
  Json me_ = Json{{"id", "00000000-0000-0000-0000-0000000000aa"},
                  {"displayName", "Ada Lovelace"},
                  {"mail", "ada@example.org"},
                  {"userPrincipalName", "ada@example.onmicrosoft.com"}};
  std::size_t token_requests_ = 0;
  bool hold_ = false;
  bool holding_ = false;
  // Last: its threads use everything above.
  LoopbackTlsServer server_{[this](ServerExchange& ex) { answer(ex); },
                            TlsServerPlace{0, {"login.microsoftonline.com", "graph.microsoft.com"}, false, true}};
};

}  // namespace zorvik::test
