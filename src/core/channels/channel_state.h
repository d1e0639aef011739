// What the Telegram and Slack state files share: the folder of a channel in the data folder, the
// whole-file read and the replacement through "config.tmp", a reader of their records, and the
// clearing of a conversation's stored history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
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

// POSTs a JSON body to a channel API's https address and gives the answer's JSON object; the error
// ({"transport" | "upstream", message}) names `service` ("Telegram", "Slack"). Header lines may
// carry a secret: the caller wipes them.
Result<Json> post_channel_api(const std::string& url, const std::vector<std::string>& headers, const Json& body,
                              std::string_view service);

// Deletes the stored history of a conversation key ("telegram:<chat id>", "slack:<channel id>"):
// `<data>/channel-history/<sha256 of the key>.json`. A missing file or a failure is ignored.
void channel_history_clear(std::string_view key);

}  // namespace zorvik::channels
