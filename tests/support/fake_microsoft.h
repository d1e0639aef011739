// The Microsoft identity platform and Microsoft Graph played on 127.0.0.1 over real TLS, under
// their own names (login.microsoftonline.com, graph.microsoft.com) through the resolver table's
// port form. The identity side speaks the authorization-code grant with PKCE: /authorize checks
// the client id, the loopback redirect, S256 and the state and redirects with a one-time code;
// /token checks the verifier, rotates refresh tokens, refuses spent or revoked ones with
// invalid_grant and can be made to throttle; Graph answers /me for a live access token, and keeps
// a mailbox (Inbox, Drafts, Sent Items) and a calendar: listing messages (all, or the Inbox's) in
// either order with $top, $select, $filter (read state, time, sender) and @odata.nextLink
// (refusing, as Graph does, an order that does not lead the filter), a message's PATCH, drafts and
// sendMail, replies as a mailbox makes them (a reply to the owner's own mail lands unread in their
// Inbox on the same thread), the calendar view of a window with paging, and new events; and Teams
// chats: /me/chats with their members, a chat's messages newest first under $top, and posts into a
// chat, answered 201 with the stored message (its answer can be held back after the message is
// stored, and a list can be throttled once with 429 and Retry-After). An expired or unknown access
// token gets Graph's 401.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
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

  // The mailbox's folders by display name: "Inbox", "Drafts", "Sent Items".
  static std::string folder_id(const std::string& folder) { return "AAMkAGfolder-" + encode(folder); }
  // A message as Graph keeps it, in a folder; its keys are the test's own (an id may be left out).
  void add_message(const std::string& folder, Json message) {
    std::lock_guard lock(mutex_);
    if (!message.contains("parentFolderId")) message["parentFolderId"] = folder_id(folder);
    messages_.push_back(std::move(message));
  }
  std::vector<Json> folder_messages(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& m : messages_)
      if (m.value("parentFolderId", "") == folder_id(folder)) out.push_back(m);
    return out;
  }
  void add_event(Json event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The next sendMail is held, accepted but unanswered, until release_send().
  void hold_next_send() {
    std::lock_guard lock(mutex_);
    hold_send_ = true;
  }
  bool send_is_held() const {
    std::lock_guard lock(mutex_);
    return holding_send_;
  }
  void release_send() {
    std::lock_guard lock(mutex_);
    hold_send_ = false;
    changed_.notify_all();
  }
  // A chat as /me/chats lists it ({"id", "chatType", "members": [{"userId"}]}).
  void add_chat(Json chat) {
    std::lock_guard lock(mutex_);
    chats_.push_back(std::move(chat));
  }
  // A message arriving in a chat now: the id, messageType "message", the time and the sender are
  // filled in where the test left them out.
  Json add_chat_message(const std::string& chat, Json message) {
    std::lock_guard lock(mutex_);
    if (!message.contains("id")) message["id"] = "msg-" + random_hex(8);
    if (!message.contains("messageType")) message["messageType"] = "message";
    if (!message.contains("createdDateTime")) message["createdDateTime"] = graph_now();
    chat_messages_[chat].push_back(message);
    return message;
  }
  // The chat's messages in arrival order.
  std::vector<Json> chat_messages(const std::string& chat) const {
    std::lock_guard lock(mutex_);
    const auto found = chat_messages_.find(chat);
    return found == chat_messages_.end() ? std::vector<Json>{} : found->second;
  }
  // Posts into a chat are stored at once and answered only after `delay`.
  void delay_chat_post_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    post_delay_ = delay;
  }
  // Posts into a chat are refused with Graph's 500 while set.
  void refuse_chat_posts(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_posts_ = refuse;
  }
  // The next list of a chat's messages is refused with 429 and Retry-After: <seconds>.
  void throttle_next_chat_list(int seconds) {
    std::lock_guard lock(mutex_);
    throttle_seconds_ = seconds;
  }
  std::size_t chat_lists() const {
    std::lock_guard lock(mutex_);
    return chat_lists_;
  }
  // The time as Graph writes it, with milliseconds.
  static std::string graph_now() {
    const std::uint64_t ms = current_time_ms();
    std::string text = rfc3339_seconds_from_unix(ms / 1000);
    text.pop_back();  // the "Z"
    const std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    return text + "." + fraction + "Z";
  }

  // The message of that id, wherever it is; none when there is none.
  std::optional<Json> message(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_)
      if (m.value("id", "") == id) return m;
    return std::nullopt;
  }
  // The next `n` PATCHes of a message answer Graph's 500 and change nothing.
  void fail_next_patches(int n) {
    std::lock_guard lock(mutex_);
    patch_failures_ = n;
  }
  // How many replies the mailbox took.
  int replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // The next reply is taken (its copies made) but unanswered until release_reply().
  void hold_next_reply() {
    std::lock_guard lock(mutex_);
    hold_reply_ = true;
  }
  bool reply_is_held() const {
    std::lock_guard lock(mutex_);
    return holding_reply_;
  }
  void release_reply() {
    std::lock_guard lock(mutex_);
    hold_reply_ = false;
    changed_.notify_all();
  }
  // Every access token handed out so far is past its lifetime.
  void expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
  }

  // Seconds of "yyyy-MM-ddTHH:mm:ss" (a fraction and a "Z" may follow); none when it is no time.
  static std::optional<std::int64_t> seconds_of(const std::string& text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
      return std::nullopt;
    for (std::size_t i = 0; i < 19; ++i)
      if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    const std::string rest = text.substr(19);
    if (!rest.empty() && rest != "Z" &&
        !(rest[0] == '.' && rest.find_first_not_of("0123456789Z", 1) == std::string::npos))
      return std::nullopt;
    const auto n = [&](std::size_t at, std::size_t len) { return std::stoll(text.substr(at, len)); };
    std::int64_t y = n(0, 4);
    const std::int64_t m = n(5, 2), d = n(8, 2), hh = n(11, 2), mm = n(14, 2), ss = n(17, 2);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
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
      return json_answer(
          ex, 401, graph_error("InvalidAuthenticationToken", "Lifetime validation failed, the token is expired."));
    }
    if (const auto scripted = graph_.find(ex.request().target); scripted != graph_.end()) {
      const Scripted once = scripted->second;
      lock.unlock();
      return (void)ex.send_whole(once.status, "application/json", once.body, once.headers);
    }
    const std::string& target = ex.request().target;
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    auto query = form(question == std::string::npos ? "" : std::string_view(target).substr(question + 1));
    const std::string& method = ex.request().method;
    if (path == "/v1.0/me" && method == "GET") {
      const Json me = me_;
      lock.unlock();
      return json_answer(ex, 200, me);
    }
    if (path == "/v1.0/me/messages" && method == "GET") return list_messages(ex, lock, query);
    if (path == "/v1.0/me/mailFolders/inbox/messages" && method == "GET")
      return list_messages(ex, lock, query, "Inbox");
    if (path.starts_with("/v1.0/me/messages/") && method == "PATCH")
      return patch_message(ex, lock, decode(path.substr(std::string("/v1.0/me/messages/").size())));
    if (path.starts_with("/v1.0/me/messages/") && path.ends_with("/reply") && method == "POST") {
      const std::size_t from = std::string("/v1.0/me/messages/").size();
      return reply_to(ex, lock, decode(path.substr(from, path.size() - from - std::string("/reply").size())));
    }
    if (path == "/v1.0/me/messages" && method == "POST") return create_draft(ex, lock);
    if (path == "/v1.0/me/sendMail" && method == "POST") return send_mail(ex, lock);
    if (path == "/v1.0/me/calendar/calendarView" && method == "GET") return calendar_view(ex, lock, query);
    if (path == "/v1.0/me/events" && method == "POST") return create_event(ex, lock);
    if (path == "/v1.0/me/chats" && method == "GET") {
      const Json answer = page(chats_, "/me/chats", query, 20);
      lock.unlock();
      return json_answer(ex, 200, answer);
    }
    const std::string chats_prefix = "/v1.0/chats/";
    if (path.starts_with(chats_prefix) && path.ends_with("/messages")) {
      const std::string chat = path.substr(chats_prefix.size(), path.size() - chats_prefix.size() - 9);
      if (method == "GET") return list_chat_messages(ex, lock, chat, query);
      if (method == "POST") return post_chat_message(ex, lock, chat);
    }
    lock.unlock();
    json_answer(ex, 404, Json{{"error", {{"code", "ResourceNotFound"}}}});
  }

  static Json graph_error(const std::string& code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}, {"innerError", {{"request-id", random_hex(8)}}}}}};
  }
  static void refuse(ServerExchange& ex, std::unique_lock<std::mutex>& lock, int status, const std::string& code,
                     const std::string& message) {
    lock.unlock();
    json_answer(ex, status, graph_error(code, message));
  }

  // One page of `items` from $skip, $top long, with the link to the next page when one is left.
  static Json page(const std::vector<Json>& items, const std::string& path, std::map<std::string, std::string> query,
                   std::size_t default_top) {
    std::size_t top = default_top, skip = 0;
    if (query.contains("$top")) top = std::stoul(query["$top"]);
    if (query.contains("$skip")) skip = std::stoul(query["$skip"]);
    Json value = Json::array();
    for (std::size_t i = skip; i < items.size() && i < skip + top; ++i) value.push_back(items[i]);
    Json out{{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#" + path}, {"value", value}};
    if (skip + top < items.size()) {
      query["$skip"] = std::to_string(skip + top);
      std::string link = "https://graph.microsoft.com/v1.0" + path + "?";
      for (const auto& [key, v] : query) link += (link.back() == '?' ? "" : "&") + key + "=" + encode(v);
      out["@odata.nextLink"] = link;
    }
    return out;
  }

  static std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(by, start)) != std::string::npos; start = at + by.size())
      out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
  }

  void list_messages(ServerExchange& ex, std::unique_lock<std::mutex>& lock, std::map<std::string, std::string> q,
                     const std::string& folder = "") {
    std::vector<Json> found;
    std::string order_property;
    bool ascending = false;
    if (q.contains("$orderby")) {
      const auto words = split(q["$orderby"], " ");
      order_property = words[0];
      ascending = words.size() > 1 && words[1] == "asc";
    }
    std::vector<std::vector<std::string>> clauses;
    if (q.contains("$filter")) {
      for (const auto& clause : split(q["$filter"], " and ")) {
        auto words = split(clause, " ");
        if (words.size() != 3 ||
            (words[0] != "isRead" && words[0] != "receivedDateTime" && words[0] != "from/emailAddress/address"))
          return refuse(ex, lock, 400, "BadRequest", "Invalid filter clause: " + clause);
        clauses.push_back(std::move(words));
      }
      // Graph's rule: a property the results are ordered by must come first in the filter.
      if (!order_property.empty() && clauses[0][0] != order_property)
        return refuse(ex, lock, 400, "InefficientFilter",
                      "The restriction or sort order is too complex for this operation.");
    }
    for (const auto& m : messages_) {
      bool keep = folder.empty() || m.value("parentFolderId", "") == folder_id(folder);
      for (const auto& c : clauses) {
        if (c[0] == "isRead" && c[1] == "eq") keep = keep && (m.value("isRead", false) == (c[2] == "true"));
        if (c[0] == "receivedDateTime" && c[1] == "ge") keep = keep && m.value("receivedDateTime", "") >= c[2];
        if (c[0] == "from/emailAddress/address" && c[1] == "eq") {
          const auto literal = quoted_literal(c[2]);
          if (!literal) return refuse(ex, lock, 400, "BadRequest", "Invalid filter clause: " + c[2]);
          keep = keep && lower(sender_of(m)) == lower(*literal);
        }
      }
      if (keep) found.push_back(m);
    }
    if (order_property == "receivedDateTime")
      std::stable_sort(found.begin(), found.end(), [ascending](const Json& a, const Json& b) {
        return ascending ? a.value("receivedDateTime", "") < b.value("receivedDateTime", "")
                         : a.value("receivedDateTime", "") > b.value("receivedDateTime", "");
      });
    if (q.contains("$select")) {
      const auto keys = split(q["$select"], ",");
      for (auto& m : found) {
        Json projected = Json::object();
        for (const auto& key : keys)
          if (m.contains(key)) projected[key] = m[key];
        m = std::move(projected);
      }
    }
    const Json answer = page(found, folder.empty() ? "/me/messages" : "/me/mailFolders/inbox/messages", q, 10);
    lock.unlock();
    json_answer(ex, 200, answer);
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static std::string sender_of(const Json& m) {
    if (!m.contains("from") || !m["from"].is_object() || !m["from"].contains("emailAddress")) return "";
    return m["from"]["emailAddress"].value("address", "");
  }
  // An OData string literal: quoted, a quote inside doubled.
  static std::optional<std::string> quoted_literal(const std::string& text) {
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\'') {
        if (i + 2 >= text.size() || text[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      out += text[i];
    }
    return out;
  }

  Json* find_message(const std::string& id) {
    for (auto& m : messages_)
      if (m.value("id", "") == id) return &m;
    return nullptr;
  }

  void patch_message(ServerExchange& ex, std::unique_lock<std::mutex>& lock, const std::string& id) {
    if (patch_failures_ > 0) {
      --patch_failures_;
      return refuse(ex, lock, 500, "ErrorInternalServerError", "An internal server error occurred.");
    }
    auto body = posted(ex, lock);
    if (!body) return;
    Json* m = find_message(id);
    if (m == nullptr)
      return refuse(ex, lock, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
    for (const auto& [key, value] : body->items()) (*m)[key] = value;
    const Json answer = *m;
    lock.unlock();
    json_answer(ex, 200, answer);
  }

  // What a mailbox does with a reply to the owner's own mail: the reply in Sent Items, and its
  // copy delivered to the owner, unread, in the Inbox, on the same thread, the comment above the
  // quoted original.
  void reply_to(ServerExchange& ex, std::unique_lock<std::mutex>& lock, const std::string& id) {
    auto body = posted(ex, lock);
    if (!body) return;
    Json* m = find_message(id);
    if (m == nullptr)
      return refuse(ex, lock, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
    if (!body->contains("comment") || !(*body)["comment"].is_string())
      return refuse(ex, lock, 400, "ErrorInvalidRequest", "The comment is missing.");
    const Json answered = *m;  // the pushes below move the messages
    const std::string original = answered.contains("body") ? answered["body"].value("content", "") : "";
    const std::string sender = sender_of(answered);
    Json reply{{"subject", "RE: " + answered.value("subject", "")},
               {"conversationId", answered.value("conversationId", "")},
               {"body",
                {{"contentType", "text"},
                 {"content", (*body)["comment"].get<std::string>() + "\n\n-----Original Message-----\nFrom: " + sender +
                                 "\nSubject: " + answered.value("subject", "") + "\n\n" + original}}},
               {"toRecipients", Json::array({{{"emailAddress", {{"address", sender}}}}})}};
    messages_.push_back(stored_message(reply, "Sent Items"));
    if (lower(sender) == lower(me_.value("mail", ""))) {
      Json copy = stored_message(reply, "Inbox");
      copy["isRead"] = false;
      copy["receivedDateTime"] = next_received_time();
      messages_.push_back(std::move(copy));
    }
    ++replies_;
    if (hold_reply_) {
      holding_reply_ = true;
      changed_.wait(lock, [&] { return !hold_reply_; });
      holding_reply_ = false;
    }
    lock.unlock();
    ex.send_whole(202, "text/plain", "");
  }

  // Later than every message the mailbox holds: the copies of replies come last, oldest first.
  std::string next_received_time() {
    std::string latest;
    for (const auto& m : messages_) latest = std::max(latest, m.value("receivedDateTime", std::string()));
    const auto seconds = seconds_of(latest);
    return rfc3339_seconds_from_unix(static_cast<std::uint64_t>(
        std::max<std::int64_t>(seconds.value_or(0) + 1, static_cast<std::int64_t>(unix_now_secs()))));
  }

  // The body of a write, or a refusal sent.
  static std::optional<Json> posted(ServerExchange& ex, std::unique_lock<std::mutex>& lock) {
    if (ex.request().header("content-type").find("application/json") == std::string::npos) {
      refuse(ex, lock, 415, "UnsupportedMediaType", "A supported MIME type has not been specified.");
      return std::nullopt;
    }
    try {
      Json body = Json::parse(ex.request().body);
      if (body.is_object()) return body;
    } catch (const Json::exception&) {
    }
    refuse(ex, lock, 400, "UnableToDeserializePostBody", "were unable to deserialize ");
    return std::nullopt;
  }

  // The message Graph keeps of a draft or a sent mail.
  Json stored_message(const Json& message, const std::string& folder) {
    Json out = message;
    out["id"] = "AAMkAGmsg-" + random_hex(8);
    out["parentFolderId"] = folder_id(folder);
    out["receivedDateTime"] = rfc3339_seconds_from_unix(unix_now_secs());
    out["isRead"] = true;
    out["isDraft"] = folder == "Drafts";
    out["bodyPreview"] = message.contains("body") ? message["body"].value("content", "").substr(0, 255) : "";
    out["from"] = Json{{"emailAddress", {{"name", me_.value("displayName", "")}, {"address", me_.value("mail", "")}}}};
    return out;
  }

  static bool recipients_resolve(const Json& message) {
    const auto to = message.find("toRecipients");
    if (to == message.end() || !to->is_array() || to->empty()) return false;
    for (const auto& r : *to)
      if (r["emailAddress"].value("address", "").find('@') == std::string::npos) return false;
    return true;
  }

  void create_draft(ServerExchange& ex, std::unique_lock<std::mutex>& lock) {
    auto body = posted(ex, lock);
    if (!body) return;
    const Json stored = stored_message(*body, "Drafts");
    messages_.push_back(stored);
    lock.unlock();
    json_answer(ex, 201, stored);
  }

  void send_mail(ServerExchange& ex, std::unique_lock<std::mutex>& lock) {
    auto body = posted(ex, lock);
    if (!body) return;
    if (!body->contains("message") || !(*body)["message"].is_object())
      return refuse(ex, lock, 400, "ErrorInvalidRequest", "Empty Payload. JSON content expected.");
    if (!recipients_resolve((*body)["message"]))
      return refuse(ex, lock, 400, "ErrorInvalidRecipients",
                    "At least one recipient isn't valid., Recipient isn't resolved. All recipients must be resolved "
                    "before a message can be submitted.");
    // Accepted: the copy is kept whatever becomes of the answer.
    if (body->value("saveToSentItems", true)) messages_.push_back(stored_message((*body)["message"], "Sent Items"));
    if (hold_send_) {
      holding_send_ = true;
      changed_.wait(lock, [&] { return !hold_send_; });
      holding_send_ = false;
    }
    lock.unlock();
    ex.send_whole(202, "text/plain", "");
  }

  void calendar_view(ServerExchange& ex, std::unique_lock<std::mutex>& lock, std::map<std::string, std::string> q) {
    if (!q.contains("startDateTime") || !q.contains("endDateTime"))
      return refuse(ex, lock, 400, "ErrorInvalidParameter",
                    "This request requires a time window specified by the query string parameters StartDateTime and "
                    "EndDateTime.");
    const auto from = seconds_of(q["startDateTime"]), to = seconds_of(q["endDateTime"]);
    if (!from || !to)
      return refuse(ex, lock, 400, "ErrorInvalidParameter",
                    "The parameter 'StartDateTime' or 'EndDateTime' is invalid.");
    std::vector<Json> found;
    for (const auto& e : events_) {
      const auto start = seconds_of(e.contains("start") ? e["start"].value("dateTime", "") : "");
      const auto end = seconds_of(e.contains("end") ? e["end"].value("dateTime", "") : "");
      // Events the test made without times are shown whatever the window.
      if (!start || !end || (*start<*to&& * end> * from)) found.push_back(e);
    }
    std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
      const std::string sa = a.contains("start") ? a["start"].value("dateTime", "") : "";
      const std::string sb = b.contains("start") ? b["start"].value("dateTime", "") : "";
      return sa < sb;
    });
    const Json answer = page(found, "/me/calendar/calendarView", q, 10);
    lock.unlock();
    json_answer(ex, 200, answer);
  }

  void create_event(ServerExchange& ex, std::unique_lock<std::mutex>& lock) {
    auto body = posted(ex, lock);
    if (!body) return;
    const auto time_of = [&](const char* key) -> std::optional<std::int64_t> {
      if (!body->contains(key) || !(*body)[key].is_object()) return std::nullopt;
      return seconds_of((*body)[key].value("dateTime", ""));
    };
    const auto start = time_of("start"), end = time_of("end");
    if (!start || !end) return refuse(ex, lock, 400, "UnableToDeserializePostBody", "were unable to deserialize ");
    if (*end < *start)
      return refuse(ex, lock, 400, "ErrorCalendarEndDateIsEarlierThanStartDate",
                    "The end date occurs before the start date.");
    Json event = *body;
    event["id"] = "AAMkAGevt-" + random_hex(8);
    event["isAllDay"] = false;
    event["bodyPreview"] = body->contains("body") ? (*body)["body"].value("content", "").substr(0, 255) : "";
    event["organizer"] =
        Json{{"emailAddress", {{"name", me_.value("displayName", "")}, {"address", me_.value("mail", "")}}}};
    events_.push_back(event);
    lock.unlock();
    json_answer(ex, 201, event);
  }

  void list_chat_messages(ServerExchange& ex, std::unique_lock<std::mutex>& lock, const std::string& chat,
                          std::map<std::string, std::string> q) {
    ++chat_lists_;
    if (throttle_seconds_ > 0) {
      const int seconds = std::exchange(throttle_seconds_, 0);
      lock.unlock();
      return json_answer(ex, 429, graph_error("TooManyRequests", "Too many requests"),
                         {"Retry-After: " + std::to_string(seconds)});
    }
    if (!chat_messages_.contains(chat) &&
        std::none_of(chats_.begin(), chats_.end(), [&](const Json& c) { return c.value("id", "") == chat; }))
      return refuse(ex, lock, 404, "NotFound", "Chat not found");
    std::vector<Json> newest_first(chat_messages_[chat].rbegin(), chat_messages_[chat].rend());
    std::size_t top = 20;
    if (q.contains("$top")) top = std::min<std::size_t>(50, std::stoul(q["$top"]));
    if (newest_first.size() > top) newest_first.resize(top);
    Json value = Json::array();
    for (auto& m : newest_first) value.push_back(std::move(m));
    lock.unlock();
    json_answer(ex, 200,
                Json{{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#chats/messages"},
                     {"value", std::move(value)}});
  }

  void post_chat_message(ServerExchange& ex, std::unique_lock<std::mutex>& lock, const std::string& chat) {
    if (refuse_posts_) return refuse(ex, lock, 500, "InternalServerError", "Failed to process request");
    auto body = posted(ex, lock);
    if (!body) return;
    if (!body->contains("body") || !(*body)["body"].is_object() || (*body)["body"].value("content", "").empty())
      return refuse(ex, lock, 400, "BadRequest", "Message body cannot be empty");
    Json message{{"id", "msg-" + random_hex(8)},
                 {"messageType", "message"},
                 {"createdDateTime", graph_now()},
                 {"from", {{"user", {{"id", me_.value("id", "")}}}}},
                 {"body", (*body)["body"]}};
    chat_messages_[chat].push_back(message);
    const auto delay = post_delay_;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    json_answer(ex, 201, message);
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
  std::vector<Json> messages_;
  std::vector<Json> events_;
  std::vector<Json> chats_;
  std::map<std::string, std::vector<Json>> chat_messages_;
  std::chrono::milliseconds post_delay_{0};
  int throttle_seconds_ = 0;
  bool refuse_posts_ = false;
  std::size_t chat_lists_ = 0;
  bool hold_send_ = false;
  bool holding_send_ = false;
  int patch_failures_ = 0;
  int replies_ = 0;
  bool hold_reply_ = false;
  bool holding_reply_ = false;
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
