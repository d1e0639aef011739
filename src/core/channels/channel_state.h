// What the Telegram and Slack state files share: the folder of a channel in the data folder, the
// whole-file read and the replacement through "config.tmp", a reader of their records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/channels/history.h"  // channel_history_clear, for the channels' set-up steps
#include "core/channels/pairing.h"

namespace zorvik::channels {

// `<data>/<channel>/config.json`, its folder created when missing. The failures are "io":
// "HOME/USERPROFILE not set", "mkdir: ..." otherwise.
Result<std::filesystem::path> channel_config_path(std::string_view channel);
// The file's text; none when the path is not a regular file; "io" "read config: <the system's
// text>" on failure.
Result<std::optional<std::string>> read_channel_config(const std::filesystem::path& path);
// Replaces the file through its sibling config.tmp; "io" "write tmp: ..." or "rename: ...".
Result<void> write_channel_config(const std::filesystem::path& path, const std::string& text);

// Reads a record's members one by one: a null or missing member counts as absent, a member of
// the wrong type is the record's failure (the first one met is kept); other members are ignored.
class RecordReader {
 public:
  explicit RecordReader(const OrderedJson& object);
  void text(const char* key, std::optional<std::string>& into);
  void unsigned_number(const char* key, std::optional<std::uint64_t>& into);
  void signed_number(const char* key, std::optional<std::int64_t>& into);
  void counter(const char* key, std::uint32_t& into);
  void attempts(const char* key, std::vector<PairingAttemptRecord>& into);
  void required_flag(const char* key, bool& into);
  void required_unsigned(const char* key, std::uint64_t& into);
  std::optional<std::string> failure() const { return failure_; }

 private:
  template <typename T, typename Into>
  void keep(Result<T> read, Into& into);
  const OrderedJson& object_;
  std::optional<std::string> failure_;
};

// While one lives, the channel API calls this thread makes end their transfer when `stop` stops:
// the leased owner replies race the channel's own send call against the emergency stop through
// it. Scopes nest; the innermost one counts.
class ChannelSendStopScope {
 public:
  explicit ChannelSendStopScope(std::stop_token stop);
  ~ChannelSendStopScope();
  ChannelSendStopScope(const ChannelSendStopScope&) = delete;
  ChannelSendStopScope& operator=(const ChannelSendStopScope&) = delete;

 private:
  std::stop_token previous_;
};

// The stop of the innermost scope on this thread; a token that never stops outside any scope.
std::stop_token channel_send_stop();

}  // namespace zorvik::channels
