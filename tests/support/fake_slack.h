// The Slack Web API played on 127.0.0.1 over real TLS under its own name, slack.com, reached
// through the resolver table's port form ("+slack.com=127.0.0.1/<port>"). It speaks the Web API's
// wire format: methods under /api/, the bot token in "Authorization: Bearer", JSON or form posts,
// HTTP 200 answers whose "ok" says whether the call worked ({"ok":false,"error":"<word>"} when
// not: "not_authed" without a token, "invalid_auth" for one it does not know), and a 429 with
// Retry-After when a test scripts one. It answers auth.test, conversations.list (the bot's
// direct-message conversations), conversations.history (newest first, after `oldest`, which is
// exclusive, at most `limit`) and chat.postMessage (kept as the bot's own message in the
// conversation). A test adds the owner's messages, scripts the next answers of a method and can
// run a hook inside a call of a method before it is answered. Connections are served concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/loopback_tls_server.h"

namespace zorvik::test {

class FakeSlackWebApi {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
  };
  struct Posted {
    std::string channel;
    std::string text;
    Json body;
  };

  FakeSlackWebApi(std::string token, std::string team_id, std::string bot_user_id)
      : token_(std::move(token)), team_id_(std::move(team_id)), bot_user_id_(std::move(bot_user_id)) {}

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  std::string resolve_variable() const { return "+slack.com=127.0.0.1/" + std::to_string(port()); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // How many calls of a method came in so far.
  std::size_t calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests())
      if (method_of(request.target) == method) ++n;
    return n;
  }

  // A direct-message conversation of the bot with a user.
  void add_im(const std::string& channel, const std::string& user) {
    std::lock_guard lock(mutex_);
    ims_.push_back({channel, user});
    history_[channel];
  }
  // A message from `user` in the conversation, its ts now (or the one given); answers the ts.
  std::string add_message(const std::string& channel, const std::string& user, const std::string& text,
                          std::optional<std::string> ts = std::nullopt, Json extra = Json::object()) {
    std::lock_guard lock(mutex_);
    Json message{{"type", "message"}, {"user", user}, {"text", text}, {"ts", ts ? *ts : next_ts()}};
    message.update(extra);
    history_[channel].push_back(message);
    return message["ts"];
  }
  // The next answers of a method ("auth.test", "conversations.history", ...), in order.
  void script(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    scripted_[method].push_back(std::move(answer));
  }
  static Answer slack_error(const std::string& word) {
    return Answer{200, Json{{"ok", false}, {"error", word}}.dump()};
  }
  static Answer throttled(const std::string& retry_after) {
    return Answer{429, R"({"ok":false,"error":"ratelimited"})", {"Retry-After: " + retry_after}};
  }
  // Runs inside every chat.postMessage before it is kept and answered.
  void on_post(std::function<void()> hook) { on_call("chat.postMessage", std::move(hook)); }
  // Runs inside every call of the method before it is answered (after a scripted answer is
  // taken, the script answers without it).
  void on_call(const std::string& method, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[method] = std::move(hook);
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> posted_texts() const {
    std::vector<std::string> texts;
    for (const auto& post : posted()) texts.push_back(post.text);
    return texts;
  }

 private:
  struct Im {
    std::string channel;
    std::string user;
  };

  static std::string method_of(const std::string& target) {
    if (!target.starts_with("/api/")) return "";
    return target.substr(5, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 5);
  }
  static std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  static std::map<std::string, std::string> form_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (std::size_t at = 0; at <= text.size();) {
      const auto end = std::min(text.find('&', at), text.size());
      const std::string pair = text.substr(at, end - at);
      if (const auto eq = pair.find('='); eq != std::string::npos)
        fields[percent_decoded(pair.substr(0, eq))] = percent_decoded(pair.substr(eq + 1));
      at = end + 1;
    }
    return fields;
  }
  // Slack's ts: whole seconds, a dot and six digits, unique and rising.
  std::string next_ts() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t micros =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    if (micros <= last_micros_) micros = last_micros_ + 1;
    last_micros_ = micros;
    char ts[40];
    std::snprintf(ts, sizeof ts, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                  static_cast<unsigned long long>(micros % 1000000));
    return ts;
  }
  // `oldest` is exclusive, as Slack reads it.
  static bool ts_after(const std::string& ts, const std::string& oldest) {
    const auto split = [](const std::string& text) {
      const auto dot = text.find('.');
      std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
      fraction.resize(6, '0');
      return std::pair{std::stoull(text.substr(0, dot)), fraction};
    };
    return split(ts) > split(oldest);
  }

  void send(ServerExchange& ex, const Json& body) {
    ex.send_whole(200, "application/json; charset=utf-8", body.dump());
  }

  void answer(ServerExchange& ex) {
    const RecordedRequest& request = ex.request();
    const std::string method = method_of(request.target);
    const std::string query =
        request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
    const std::string authorization = request.header("authorization");
    if (method.empty()) {
      ex.send_whole(404, "text/html", "<html><body>not found</body></html>");
      return;
    }
    if (authorization.empty()) return send(ex, Json{{"ok", false}, {"error", "not_authed"}});
    if (authorization != "Bearer " + token_) return send(ex, Json{{"ok", false}, {"error", "invalid_auth"}});
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (auto& queue = scripted_[method]; !queue.empty()) {
        const Answer scripted = queue.front();
        queue.pop_front();
        ex.send_whole(scripted.status, "application/json; charset=utf-8", scripted.body, scripted.headers);
        return;
      }
      if (auto found = hooks_.find(method); found != hooks_.end()) hook = found->second;
    }
    if (hook && method != "chat.postMessage") hook();
    if (method == "auth.test" && request.method == "POST") {
      send(ex, Json{{"ok", true},
                    {"url", "https://acme.slack.com/"},
                    {"team", "Acme"},
                    {"user", "zorvikbot"},
                    {"team_id", team_id_},
                    {"user_id", bot_user_id_},
                    {"bot_id", "B0BOT"}});
    } else if (method == "conversations.list" && request.method == "GET") {
      std::lock_guard lock(mutex_);
      Json channels = Json::array();
      for (const Im& im : ims_) channels.push_back({{"id", im.channel}, {"is_im", true}, {"user", im.user}});
      send(ex, Json{{"ok", true}, {"channels", channels}, {"response_metadata", {{"next_cursor", ""}}}});
    } else if (method == "conversations.history" && request.method == "GET") {
      const auto fields = form_fields(query);
      const auto channel = fields.find("channel");
      std::lock_guard lock(mutex_);
      if (channel == fields.end() || !history_.contains(channel->second))
        return send(ex, Json{{"ok", false}, {"error", "channel_not_found"}});
      const std::size_t limit = fields.contains("limit") ? std::stoul(fields.at("limit")) : 100;
      const std::string oldest = fields.contains("oldest") ? fields.at("oldest") : "0";
      Json messages = Json::array();
      const auto& all = history_[channel->second];
      for (auto it = all.rbegin(); it != all.rend() && messages.size() < limit; ++it)
        if (ts_after((*it)["ts"], oldest)) messages.push_back(*it);
      send(ex, Json{{"ok", true}, {"messages", messages}, {"has_more", false}});
    } else if (method == "chat.postMessage" && request.method == "POST") {
      if (hook) hook();
      Json body;
      if (request.header("content-type").starts_with("application/json")) {
        body = Json::parse(request.body, nullptr, false);
      } else {
        body = Json::object();
        for (const auto& [key, value] : form_fields(request.body)) body[key] = value;
      }
      if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string())
        return send(ex, Json{{"ok", false}, {"error", "channel_not_found"}});
      if (!body.contains("text") || !body["text"].is_string())
        return send(ex, Json{{"ok", false}, {"error", "no_text"}});
      std::lock_guard lock(mutex_);
      const std::string channel = body["channel"];
      if (!history_.contains(channel)) return send(ex, Json{{"ok", false}, {"error", "channel_not_found"}});
      Json message{
          {"type", "message"}, {"user", bot_user_id_}, {"bot_id", "B0BOT"}, {"text", body["text"]}, {"ts", next_ts()}};
      history_[channel].push_back(message);
      posted_.push_back({channel, body["text"], body});
      send(ex, Json{{"ok", true}, {"channel", channel}, {"ts", message["ts"]}, {"message", message}});
    } else {
      send(ex, Json{{"ok", false}, {"error", "unknown_method"}});
    }
  }

  const std::string token_;
  const std::string team_id_;
  const std::string bot_user_id_;
  mutable std::mutex mutex_;
  std::vector<Im> ims_;
  std::map<std::string, std::vector<Json>> history_;  // oldest first
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<Posted> posted_;
  std::uint64_t last_micros_ = 0;
  // Last, so that it stops before the members its script reads go.
  LoopbackTlsServer server_{[this](ServerExchange& ex) { answer(ex); },
                            TlsServerPlace{.port = 0, .dns_names = {"slack.com"}, .concurrent = true}};
};

}  // namespace zorvik::test
