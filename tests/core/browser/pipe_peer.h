// The browser's side of the DevTools pipes, played by the tests: it reads the commands, NUL-ended
// JSON texts as the browser reads them, and answers through a script, for replies a real browser
// does not give. The connection's side is a real DevToolsPipe over real pipes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/browser/devtools_client.h"
#include "platform/child_process.h"

namespace zorvik::browser::testing {

class PipePeer {
 public:
  using Script = std::function<void(PipePeer&)>;
  explicit PipePeer(Script script) {
    auto channel = platform::ChildChannel::create();
    EXPECT_TRUE(channel.has_value());
    far_.emplace(std::move(channel->second));
    auto opened = DevToolsPipe::open(std::move(channel->first));
    EXPECT_TRUE(opened.has_value());
    if (opened) devtools_ = *opened;
    thread_ = std::jthread([this, script = std::move(script)](std::stop_token stop) {
      stop_ = stop;
      script(*this);
    });
  }
  ~PipePeer() {
    thread_.request_stop();
    thread_.join();
  }
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  const std::shared_ptr<DevToolsPipe>& devtools() const { return devtools_; }
  PageTarget page(std::string id = "P1") const { return PageTarget{devtools_, std::move(id)}; }
  // The commands read so far.
  std::vector<Json> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // In the script. The next command; none once the connection's side closed or the peer ends.
  std::optional<Json> next_command() {
    for (;;) {
      const auto end = pending_.find('\0');
      if (end != std::string::npos) {
        Json command = Json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        return command;
      }
      if (!far_) return std::nullopt;
      char buffer[4096];
      auto n = far_->read_some(buffer, stop_);
      if (!n || *n == 0) return std::nullopt;
      pending_.append(buffer, *n);
    }
  }
  // Writes the text and the NUL that ends a message.
  void send_text(std::string_view text) {
    std::string message(text);
    message.push_back('\0');
    send_raw(message);
  }
  void send(const Json& message) { send_text(message.dump()); }
  // Writes the bytes as they are.
  void send_raw(std::string_view bytes) {
    if (far_) (void)far_->write_all(bytes, stop_);
  }
  // Answers with `result` in the command's own session.
  void reply(const Json& command, const Json& result) {
    Json message = {{"id", command["id"]}, {"result", result}};
    if (command.contains("sessionId")) message["sessionId"] = command["sessionId"];
    send(message);
  }
  // The browser's side ends: the connection reads the end of its stream.
  void close() { far_.reset(); }
  // Waits until the peer ends.
  void hold_open() {
    while (next_command()) {
    }
  }

 private:
  std::optional<platform::ChildChannel> far_;
  std::shared_ptr<DevToolsPipe> devtools_;
  std::stop_token stop_;
  std::string pending_;
  std::mutex mutex_;
  std::vector<Json> commands_;
  std::jthread thread_;
};

// A peer that attaches every page as session "S1" and answers the rest with `answer`, which
// may send what it likes through the peer; until the connection's side closes.
inline PipePeer::Script attaching(std::function<void(PipePeer&, const Json&)> answer) {
  return [answer = std::move(answer)](PipePeer& peer) {
    while (auto command = peer.next_command()) {
      if ((*command)["method"] == "Target.attachToTarget")
        peer.reply(*command, {{"sessionId", "S1"}});
      else
        answer(peer, *command);
    }
  };
}

// A page that answers every Runtime.evaluate with `value` as the script's text.
inline PipePeer::Script evaluates_to(std::string value) {
  return attaching([value](PipePeer& peer, const Json& command) {
    peer.reply(command, {{"result", {{"type", "string"}, {"value", value}}}});
  });
}

}  // namespace zorvik::browser::testing
