#include "core/channels/channel_state.h"

#include <mutex>
#include <system_error>

#include "base/crypto.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "net/https_client.h"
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
  if (!fs::is_regular_file(path, error)) return std::optional<std::string>();
  auto text = platform::read_regular_file(path);
  if (!text) return fail(tool_error_io_text("read config: " + text.error().message));
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_channel_config(const fs::path& path, const std::string& text) {
  auto written = foundation::replace_through(path, path.parent_path() / "config.tmp", text);
  if (written) return {};
  const bool renaming = written.error().code == foundation::kPublishFailed;
  return fail(tool_error_io_text((renaming ? "rename: " : "write tmp: ") + written.error().message));
}

RecordReader::RecordReader(const OrderedJson& object) : object_(object) {
  if (!object_.is_object()) failure_ = "expected an object";
}

const OrderedJson* RecordReader::member(const char* key) {
  if (failure_) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void RecordReader::fail(const char* key, std::string_view wanted) {
  if (!failure_) failure_ = "invalid type for field `" + std::string(key) + "`: expected " + std::string(wanted);
}

void RecordReader::text(const char* key, std::optional<std::string>& into) {
  if (const OrderedJson* value = member(key)) {
    if (value->is_string())
      into = value->get<std::string>();
    else
      fail(key, "a string");
  }
}

void RecordReader::unsigned_number(const char* key, std::optional<std::uint64_t>& into) {
  if (const OrderedJson* value = member(key)) {
    if (value->is_number_unsigned())
      into = value->get<std::uint64_t>();
    else
      fail(key, "an unsigned integer");
  }
}

void RecordReader::signed_number(const char* key, std::optional<std::int64_t>& into) {
  if (const OrderedJson* value = member(key)) {
    if (value->is_number_integer() &&
        (!value->is_number_unsigned() || value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
      into = value->get<std::int64_t>();
    else
      fail(key, "a signed 64-bit integer");
  }
}

void RecordReader::counter(const char* key, std::uint32_t& into) {
  if (const OrderedJson* value = member(key)) {
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX)
      into = value->get<std::uint32_t>();
    else
      fail(key, "an unsigned 32-bit integer");
  }
}

void RecordReader::attempts(const char* key, std::vector<OrderedJson>& into) {
  if (const OrderedJson* value = member(key)) {
    if (value->is_array())
      into.assign(value->begin(), value->end());
    else
      fail(key, "an array");
  }
}

void RecordReader::required_flag(const char* key, bool& into) {
  if (failure_) return;
  auto it = object_.find(key);
  if (it == object_.end())
    failure_ = "missing field `" + std::string(key) + "`";
  else if (it->is_boolean())
    into = it->get<bool>();
  else
    fail(key, "a boolean");
}

void RecordReader::required_unsigned(const char* key, std::uint64_t& into) {
  if (failure_) return;
  auto it = object_.find(key);
  if (it == object_.end())
    failure_ = "missing field `" + std::string(key) + "`";
  else if (it->is_number_unsigned())
    into = it->get<std::uint64_t>();
  else
    fail(key, "an unsigned integer");
}

Result<Json> post_channel_api(const std::string& url, const std::vector<std::string>& headers, const Json& body,
                              std::string_view service) {
  net::HttpsSettings settings;
  settings.user_agent = "zorvik-studio";
  settings.connect_timeout = std::chrono::seconds(10);
  settings.read_timeout = std::chrono::seconds(30);
  settings.total_timeout = std::chrono::seconds(30);
  auto client = net::HttpsClient::build(std::move(settings));
  if (!client) return fail(tool_error_with_message("transport", client.error().message));
  net::BoundedBody answer;
  net::HttpBodySink sink = net::bounded_body_sink(answer, 1 << 20);
  const auto outcome = (*client)->post(url, headers, body.dump(), sink, {});
  if (answer.too_large)
    return fail(tool_error_with_message("upstream", std::string(service) + "'s answer is too large"));
  if (outcome.end != net::TransferEnd::complete)
    return fail(tool_error_with_message("transport",
                                        outcome.error.message.empty() ? "transfer stopped" : outcome.error.message));
  auto parsed = parse_json_strict(answer.body);
  if (!parsed || !parsed->is_object())
    return fail(tool_error_with_message("upstream", std::string(service) + " answered HTTP " +
                                                        std::to_string(answer.status) +
                                                        " with a body that is not a JSON object"));
  return std::move(*parsed);
}

void channel_history_clear(std::string_view key) {
  static std::mutex history_lock;
  const auto data = foundation::data_dir();
  if (!data) return;
  const fs::path file = *data / "channel-history" / (sha256_hex_text(key) + ".json");
  std::lock_guard lock(history_lock);
  static_cast<void>(platform::remove_file(file));
}

}  // namespace zorvik::channels
