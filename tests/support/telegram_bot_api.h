// The Telegram Bot API played on 127.0.0.1 over real TLS under its own name, api.telegram.org,
// reached through the resolver table's port form. It answers /bot<token>/getMe, /getUpdates
// (offset, limit and long-poll timeout: a call is held until an update is queued or the hold the
// test set has passed; at most `limit` updates go out, 100 when it is missing or larger, and an
// offset forgets the updates before it, as the service confirms them) and /sendMessage (a JSON body with chat_id and
// text) in the Bot API's JSON, an unknown token with Telegram's 401, and lets a test script the next answers of a
// method (a 409, a 429 with parameters.retry_after, a 502 HTML page). Connections are served concurrently, so a held
// getUpdates does not block a send.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/loopback_tls_server.h"

namespace zorvik::test {

class FakeTelegramBotApi {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct SentMessage {
    std::int64_t chat_id = 0;
    std::string text;
    Json body;
  };

  // One bot: its token, id and username (none: getMe names no username).
  FakeTelegramBotApi(std::string token, std::int64_t bot_id, std::optional<std::string> username)
      : token_(std::move(token)), bot_id_(bot_id), username_(std::move(username)) {}
  ~FakeTelegramBotApi() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
  }

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  std::string resolve_variable() const { return "+api.telegram.org=127.0.0.1/" + std::to_string(port()); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // Another bot the fake knows, as after a token of a second bot was made.
  void add_bot(std::string token, std::int64_t bot_id, std::optional<std::string> username) {
    std::lock_guard lock(mutex_);
    others_[std::move(token)] = {bot_id, std::move(username)};
  }
  // The next answers of a method ("getMe", "getUpdates", "sendMessage"), in order.
  void script(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    scripted_[method].push_back(std::move(answer));
  }
  static Answer error_answer(int code, const std::string& description, std::optional<std::uint64_t> retry_after = {}) {
    Json body{{"ok", false}, {"error_code", code}, {"description", description}};
    if (retry_after) body["parameters"] = Json{{"retry_after", *retry_after}};
    return Answer{code, body.dump()};
  }
  // Each sendMessage from now on runs this first (for a test that acts between pieces).
  void on_send(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_send_ = std::move(hook);
  }
  void queue_update(Json update) {
    {
      std::lock_guard lock(mutex_);
      updates_.push_back(std::move(update));
    }
    changed_.notify_all();
  }
  // How long a getUpdates with a timeout waits for an update at most.
  void set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  std::vector<SentMessage> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  struct Bot {
    std::int64_t id = 0;
    std::optional<std::string> username;
  };

  static std::optional<std::int64_t> query_number(const std::string& target, const std::string& name) {
    const auto query = target.find('?');
    if (query == std::string::npos) return std::nullopt;
    const std::string key = name + "=";
    for (std::size_t at = query + 1; at < target.size();) {
      const auto end = std::min(target.find('&', at), target.size());
      if (target.compare(at, key.size(), key) == 0) return std::stoll(target.substr(at + key.size(), end - at));
      at = end + 1;
    }
    return std::nullopt;
  }

  void answer(ServerExchange& ex) {
    const RecordedRequest& request = ex.request();
    const std::string& target = request.target;
    // "/bot<token>/<method>[?query]"
    std::optional<Bot> bot;
    std::string method;
    if (target.starts_with("/bot")) {
      const auto slash = target.find('/', 4);
      const std::string token = slash == std::string::npos ? "" : target.substr(4, slash - 4);
      method = slash == std::string::npos ? "" : target.substr(slash + 1, target.find('?') - slash - 1);
      std::lock_guard lock(mutex_);
      if (token == token_)
        bot = Bot{bot_id_, username_};
      else if (auto other = others_.find(token); other != others_.end())
        bot = other->second;
    }
    if (!bot) {
      ex.send_whole(401, "application/json", R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
      return;
    }
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (auto& queue = scripted_[method]; !queue.empty()) {
        const Answer scripted = queue.front();
        queue.pop_front();
        ex.send_whole(scripted.status, scripted.content_type, scripted.body);
        return;
      }
      hook = on_send_;
    }
    if (method == "getMe") {
      Json user{{"id", bot->id}, {"is_bot", true}, {"first_name", "Test bot"}};
      if (bot->username) user["username"] = *bot->username;
      ex.send_whole(200, "application/json", Json{{"ok", true}, {"result", user}}.dump());
    } else if (method == "sendMessage" && request.method == "POST") {
      if (hook) hook();
      Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("chat_id") || !body.contains("text")) {
        ex.send_whole(400, "application/json",
                      R"({"ok":false,"error_code":400,"description":"Bad Request: message text is empty"})");
        return;
      }
      std::int64_t id = 0;
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({body["chat_id"].get<std::int64_t>(), body["text"].get<std::string>(), body});
        id = static_cast<std::int64_t>(sent_.size());
      }
      ex.send_whole(200, "application/json",
                    Json{{"ok", true},
                         {"result", {{"message_id", id}, {"chat", {{"id", body["chat_id"]}}}, {"text", body["text"]}}}}
                        .dump());
    } else if (method == "getUpdates" && request.method == "GET") {
      const std::int64_t offset = query_number(target, "offset").value_or(0);
      const std::int64_t timeout = query_number(target, "timeout").value_or(0);
      const std::int64_t limit = std::clamp<std::int64_t>(query_number(target, "limit").value_or(100), 1, 100);
      std::unique_lock lock(mutex_);
      std::erase_if(updates_, [&](const Json& update) { return update["update_id"].get<std::int64_t>() < offset; });
      const auto ready = [&] {
        if (ending_) return true;
        for (const Json& update : updates_)
          if (update["update_id"].get<std::int64_t>() >= offset) return true;
        return false;
      };
      if (timeout > 0)
        changed_.wait_for(lock, std::min<std::chrono::milliseconds>(hold_, std::chrono::seconds(timeout)), ready);
      Json result = Json::array();
      for (const Json& update : updates_) {
        if (static_cast<std::int64_t>(result.size()) == limit) break;
        if (update["update_id"].get<std::int64_t>() >= offset) result.push_back(update);
      }
      lock.unlock();
      ex.send_whole(200, "application/json", Json{{"ok", true}, {"result", result}}.dump());
    } else {
      ex.send_whole(404, "application/json", R"({"ok":false,"error_code":404,"description":"Not Found"})");
    }
  }

  const std::string token_;
  const std::int64_t bot_id_;
  const std::optional<std::string> username_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::map<std::string, Bot> others_;
  std::map<std::string, std::deque<Answer>> scripted_;
  std::function<void()> on_send_;
  std::deque<Json> updates_;
  std::chrono::milliseconds hold_{2000};
  std::vector<SentMessage> sent_;
  // Last, so that it stops before the members its script reads go.
  LoopbackTlsServer server_{[this](ServerExchange& ex) { answer(ex); },
                            TlsServerPlace{.port = 0, .dns_names = {"api.telegram.org"}, .concurrent = true}};
};

}  // namespace zorvik::test
