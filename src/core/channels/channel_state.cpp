/*
 * Locates, reads and replaces a channel's config file, reads typed members out of JSON records,
 * and keeps a per-thread stop token for sends. RecordReader collects its failure instead of
 * returning it: the caller reads the members in turn and then asks failure(), because an untouched
 * target can mean either an absent member or a failed read. The send scope and channel_send_stop
 * share one thread-local token, so a scope on one thread does not affect another.
 */
#include "core/channels/channel_state.h"

#include <mutex>
#include <system_error>

#include "base/crypto.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

Result<fs::path> channel_config_path(std::string_view channel) {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_io_text("HOME/USERPROFILE not set"));
  const fs::path folder = *data / channel;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_text("mkdir: " + platform::io_error_text(made.error())));
  return folder / "config.json";
}

Result<std::optional<std::string>> read_channel_config(const fs::path& path) {
  std::error_code error;
  // No file is an empty optional and not an error, which lets a caller tell a channel never set up
  // from a config that exists but cannot be read.
  if (!fs::is_regular_file(path, error)) return std::optional<std::string>();
  auto text = platform::read_regular_file(path);
  if (!text) return fail(tool_error_io_text("read config: " + text.error().message));
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_channel_config(const fs::path& path, const std::string& text) {
  auto written = foundation::replace_through(path, path.parent_path() / "config.tmp", text);
  if (written) return {};
  // Only kPublishFailed is reported as the rename step; every other code is put down to writing
  // the temporary.
  const bool renaming = written.error().code == foundation::kPublishFailed;
  return fail(tool_error_io_text((renaming ? "rename: " : "write tmp: ") + written.error().message));
}

RecordReader::RecordReader(const OrderedJson& object) : object_(object) {
  // The failure is set before any member is read, so keep stores nothing afterwards and the caller
  // sees this message. The object is held by reference and must outlive the reader.
  if (!object_.is_object()) failure_ = "expected an object";
}

namespace {

// A record's members name no kind found in their type errors, as the channels' texts always read.
constexpr json_field::Wording kBare = json_field::kWithoutFound;

}  // namespace

// What was read goes into `into` (an optional member that is absent leaves it as it was); the
// first failure is kept, and after it nothing is read into anything.
template <typename T, typename Into>
void RecordReader::keep(Result<T> read, Into& into) {
  if (failure_) return;
  if (!read) {
    failure_ = read.error().message;
  } else if constexpr (requires { read->has_value(); }) {
    // An optional result is unwrapped only when it holds a value, so a default the caller put in
    // `into` survives a missing member.
    if (*read) into = std::move(**read);
  } else {
    into = std::move(*read);
  }
}

void RecordReader::text(const char* key, std::optional<std::string>& into) {
  keep(json_field::optional_string(object_, key, kBare), into);
}

void RecordReader::unsigned_number(const char* key, std::optional<std::uint64_t>& into) {
  keep(json_field::optional_u64(object_, key, kBare), into);
}

void RecordReader::signed_number(const char* key, std::optional<std::int64_t>& into) {
  keep(json_field::optional_i64(object_, key, {.expected = "a signed 64-bit integer", .name_found = false}), into);
}

void RecordReader::counter(const char* key, std::uint32_t& into) {
  std::optional<std::uint64_t> count;
  keep(json_field::optional_u64(object_, key, {.expected = "an unsigned 32-bit integer", .name_found = false}), count);
  // Empty when the member is absent or when a failure is already kept. Returning here also
  // protects that first failure from the direct assignment below. 4294967295 is accepted,
  // 4294967296 is a type failure.
  if (!count) return;
  // A count above 32 bits has the wrong type here, not a value out of range.
  if (*count > UINT32_MAX)
    failure_ = "invalid type for field `" + std::string(key) + "`: expected an unsigned 32-bit integer";
  else
    into = static_cast<std::uint32_t>(*count);
}

void RecordReader::attempts(const char* key, std::vector<PairingAttemptRecord>& into) {
  const OrderedJson* list = nullptr;
  keep(json_field::optional_array(object_, key, kBare), list);
  if (list == nullptr) return;
  // Reached only when the array is present, so an empty array empties `into` while an absent one
  // leaves it alone. If the second of three items is bad, `into` ends up with just the first, so
  // check failure() before using it.
  into.clear();
  for (const OrderedJson& item : *list) {
    if (failure_) return;
    auto record = pairing_attempt_from_json(item);
    if (!record)
      failure_ = record.error().message;
    else
      into.push_back(std::move(*record));
  }
}

void RecordReader::required_flag(const char* key, bool& into) { keep(json_field::boolean(object_, key, kBare), into); }

void RecordReader::required_unsigned(const char* key, std::uint64_t& into) {
  keep(json_field::u64(object_, key, kBare), into);
}

namespace {
thread_local std::stop_token current_send_stop;
}  // namespace

// The outer token is parked in previous_ and put back by the destructor, so scopes must end on the
// thread that made them and in reverse order.
ChannelSendStopScope::ChannelSendStopScope(std::stop_token stop) : previous_(std::move(current_send_stop)) {
  current_send_stop = std::move(stop);
}

ChannelSendStopScope::~ChannelSendStopScope() { current_send_stop = std::move(previous_); }

std::stop_token channel_send_stop() { return current_send_stop; }

}  // namespace zorvik::channels
