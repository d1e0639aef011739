// The managed browser's one DevTools connection: the two pipes it was started with, each message
// a JSON text ended by a NUL byte. A reader thread of the connection splits what the browser
// writes into messages and hands each reply to the command waiting for it by id; events are
// dropped, except the end of a page's session, which the connection forgets. No message longer
// than kDevToolsMessageLimit is read into memory. Used by the DevTools client and the session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "platform/child_process.h"

namespace zorvik::browser {

// A page decides how long a value it returns is: a message beyond this is dropped unread.
inline constexpr std::size_t kDevToolsMessageLimit = 4'194'304;
// Values of the page nest; a message nesting deeper is read as not JSON and dropped.
inline constexpr std::size_t kDevToolsJsonDepth = 512;

// The strict reader has no depth bound of its own: a text nesting deeper than `max_depth` is
// refused before it reaches it.
Result<Json> parse_json_within_depth(std::string_view text, std::size_t max_depth);

class DevToolsPipe {
 public:
  // Takes this process's side of the channel and starts the reader.
  static Result<std::shared_ptr<DevToolsPipe>> open(platform::ChildChannel channel);

  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;
  // Ends the reader and closes both pipes.
  ~DevToolsPipe();

  // A new command id, whose reply is kept from now until forget_reply().
  std::uint64_t expect_reply();
  void forget_reply(std::uint64_t id);
  // Sends one message, its NUL added here; commands of several threads never interleave. One
  // not sent whole (stopped, or the browser gone) leaves the connection closed.
  std::error_code send(std::string_view text, std::stop_token stop);
  // The whole reply message to `id` once it came; "cdp_error" when the connection closed first
  // or a message too long came meanwhile (whose id could not be read); none when stopped first.
  std::optional<Result<Json>> await_reply(std::uint64_t id, std::stop_token stop);

  // The session attached to a page target, remembered until the browser ends it.
  std::optional<std::string> page_session(std::string_view target);
  void remember_page_session(std::string target, std::string session);

  // Whether messages still go both ways.
  bool is_open();
  // Closes the way to the browser: waiting commands fail at once, later ones are refused.
  void close();

 private:
  explicit DevToolsPipe(platform::ChildChannel channel) : channel_(std::move(channel)) {}
  void read_messages(std::stop_token stop);
  void take_message(std::string_view text);
  // Under the lock: every waiting command gets `failure`.
  void fail_waiting(const Error& failure);

  platform::ChildChannel channel_;
  std::mutex send_mutex_;  // one message at a time; guards the channel's writing end
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = true;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::optional<Result<Json>>> replies_;
  std::map<std::string, std::string, std::less<>> sessions_;  // target id -> session id
  // Last: it ends before the state it uses.
  std::jthread reader_;
};

}  // namespace zorvik::browser
