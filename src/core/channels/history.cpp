#include "core/channels/history.h"

#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

namespace {

// Every read-modify-write of the folder holds it, so two appends never lose each other's turns.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

bool is_blank(std::string_view line) { return unicode::trim_white_space(line).empty(); }

bool starts_with_role_marker(std::string_view line) {
  return line.starts_with("USER: ") || line.starts_with("ASSISTANT: ") || line.starts_with("PRIOR_ERROR: ");
}

std::optional<ChannelHistoryTurn> read_turn(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto role = json_field::string(value, "role");
  auto text = json_field::string(value, "text");
  auto at = json_field::u64(value, "atSecs");
  if (!role || !text || !at) return std::nullopt;
  return ChannelHistoryTurn{std::move(*role), std::move(*text), *at};
}

std::optional<std::vector<ChannelHistoryTurn>> read_file_turns(std::string_view text, std::string_view key) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_ordered_json_strict(text);  // a repeated key is refused here
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto version = json_field::u64(*parsed, "version");
  auto session = json_field::string(*parsed, "sessionId");
  auto turns = json_field::require(*parsed, "turns");
  if (!version || !session || !turns || *version != 1 || *session != key || !(*turns)->is_array()) return std::nullopt;
  std::vector<ChannelHistoryTurn> out;
  for (const auto& item : **turns) {
    auto turn = read_turn(item);
    if (!turn) return std::nullopt;
    out.push_back(std::move(*turn));
  }
  return out;
}

void log_failure(std::string_view what, std::string_view error) {
  diagnostic_line("channel-history", std::string(what) + " failed: " + std::string(error));
}

std::string render_turns(const std::vector<ChannelHistoryTurn>& turns, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < turns.size(); ++i) {
    if (i != first) out += "\n\n";
    out += turns[i].role;
    out += ": ";
    out += turns[i].text;
  }
  return out;
}

}  // namespace

std::optional<fs::path> channel_history_dir() {
  const auto data = foundation::data_dir();
  if (!data) return std::nullopt;
  return *data / "channel-history";
}

std::optional<fs::path> channel_history_path(std::string_view key) {
  const auto dir = channel_history_dir();
  if (!dir) return std::nullopt;
  return *dir / (sha256_hex_text(key) + ".json");
}

std::string sanitize_history_text(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  std::string joined;
  std::string_view rest = unified;
  bool first = true;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) {
      if (!first) joined.push_back('\n');
      first = false;
      if (unicode::trim_white_space(line) == "===") {
        joined += "= = =";
      } else {
        if (starts_with_role_marker(line)) joined.push_back(' ');
        joined += line;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (unicode::count_scalars(joined) > kHistoryTurnMaxChars) {
    std::string cut(unicode::take_scalars(joined, kHistoryTurnMaxChars - 1));
    cut += "\u2026";
    return cut;
  }
  return joined;
}

std::vector<ChannelHistoryTurn> channel_history_load(std::string_view key) {
  const auto path = channel_history_path(key);
  if (!path) return {};
  std::error_code error;
  if (!fs::is_regular_file(*path, error)) return {};
  auto text = platform::read_regular_file(*path);
  if (!text) return {};
  return read_file_turns(*text, key).value_or(std::vector<ChannelHistoryTurn>{});
}

void channel_history_append(std::string_view key, std::optional<std::string_view> user,
                            std::optional<std::string_view> assistant) {
  const auto path = channel_history_path(key);
  if (!path) return;
  std::lock_guard lock(history_lock());
  std::vector<ChannelHistoryTurn> turns = channel_history_load(key);
  const std::uint64_t now = unix_now_secs();
  auto add = [&](const char* role, std::optional<std::string_view> text) {
    if (!text) return;
    std::string clean = sanitize_history_text(*text);
    if (!clean.empty()) turns.push_back({role, std::move(clean), now});
  };
  add("USER", user);
  add("ASSISTANT", assistant);
  if (turns.size() > kHistoryMaxTurns) turns.erase(turns.begin(), turns.end() - kHistoryMaxTurns);

  OrderedJson list = OrderedJson::array();
  for (const auto& turn : turns) {
    OrderedJson item = OrderedJson::object();
    item["role"] = turn.role;
    item["text"] = turn.text;
    item["atSecs"] = turn.atSecs;
    list.push_back(std::move(item));
  }
  OrderedJson file = OrderedJson::object();
  file["version"] = 1;
  file["sessionId"] = std::string(key);
  file["turns"] = std::move(list);
  auto bytes = json_text_strict(file, JsonStyle::pretty);
  if (!bytes) return;

  if (auto made = platform::create_private_directories(path->parent_path()); !made) {
    log_failure("mkdir", platform::io_error_text(made.error()));
    return;
  }
  // Owner-only: the file holds the owner's own words.
  auto written = foundation::replace(*path, *bytes);
  if (!written)
    log_failure(written.error().code == foundation::kPublishFailed ? "rename" : "write", written.error().message);
}

void channel_history_clear(std::string_view key) {
  const auto path = channel_history_path(key);
  if (!path) return;
  std::lock_guard lock(history_lock());
  static_cast<void>(platform::remove_file(*path));
}

void channel_history_clear_sessions(std::string_view session_prefix) {
  const auto dir = channel_history_dir();
  if (!dir) return;
  std::lock_guard lock(history_lock());
  auto entries = platform::list_folder(*dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::other || !entry.name.ends_with(".json")) continue;
    const fs::path path = *dir / entry.name;
    auto text = platform::read_regular_file(path);
    if (!text) continue;
    auto parsed = parse_ordered_json_strict(*text);
    if (!parsed || !parsed->is_object()) continue;
    auto session = json_field::string(*parsed, "sessionId");
    if (session && session->starts_with(session_prefix)) static_cast<void>(platform::remove_file(path));
  }
}

std::string render_channel_history(const std::vector<ChannelHistoryTurn>& turns, std::string_view body) {
  if (turns.empty()) return std::string(body);
  std::size_t first = 0;
  std::string rendering = render_turns(turns, first);
  while (rendering.size() > kHistoryRenderMaxBytes && turns.size() - first >= 2) {
    ++first;
    rendering = render_turns(turns, first);
  }
  if (rendering.size() > kHistoryRenderMaxBytes) return std::string(body);
  std::string out = "Recent conversation context (most recent last):\n===\n";
  out += rendering;
  out += "\n===\n\nUSER's new message:\n";
  out += body;
  return out;
}

}  // namespace zorvik::channels
