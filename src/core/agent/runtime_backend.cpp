/*
 * Binds a turn id to the first session that used it, through one small JSON file per turn in a
 * folder under the data directory. The writer checks both ids, then the folder, then any file
 * already there, and creates a pin only when the turn has none. An existing pin goes through the
 * same strict reader that defines the format, so a damaged one stops the turn instead of being
 * replaced. No state is kept in memory: the file is the only record of the binding.
 */
#include "core/agent/runtime_backend.h"

#include <system_error>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackendName = "agent_session";
constexpr std::string_view kPinsFolder = "runtime-backend-pins";
// A pin is a few hundred bytes.
constexpr std::size_t kPinByteBound = 16384;
// A missing key and an explicit null are treated alike, and `nullable` decides what both mean.
// With "shadow": null the answer is an empty optional, while "active": null gives "missing field
// `active`".
std::expected<std::optional<AgentRuntimeBackend>, std::string> read_backend(const Json& pin, std::string_view key,
                                                                            bool nullable) {
  auto it = pin.find(key);
  if (it == pin.end() || it->is_null()) {
    if (nullable) return std::nullopt;
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  if (!it->is_string() || it->get<std::string>() != kBackendName)
    return std::unexpected("invalid value for field `" + std::string(key) + "`: expected \"agent_session\"");
  return AgentRuntimeBackend::agent_session;
}

// Every failure to pin a turn to its backend, with the text of what went wrong.
Error pin_error(std::string message) {
  return tool_error_with_message("runtime_backend_pin_failed", std::move(message));
}

}  // namespace

Result<void> validate_pin_identifier(std::string_view id) {
  // Starting from the length test makes an empty id fail even though the loop has nothing to look
  // at. The allowed set has no slash or backslash, which matters because the writer turns the turn
  // id into a file name.
  bool ok = !id.empty() && id.size() <= 200;
  for (const char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  }
  if (!ok) return fail(pin_error("runtime backend pin identifier is invalid"));
  return {};
}

Result<AgentRuntimeBackendPin> read_runtime_backend_pin(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(pin_error(parsed.error().message));
  const Json& json = *parsed;
  if (!json.is_object()) return fail(pin_error("invalid type: expected a runtime backend pin object"));
  AgentRuntimeBackendPin pin;
  auto turn = json_field::string(json, "turnId");
  if (!turn) return fail(pin_error(turn.error().message));
  auto session = json_field::string(json, "sessionId");
  if (!session) return fail(pin_error(session.error().message));
  // Checked but not copied: the one name accepted here is already the default of `pin.active`.
  auto active = read_backend(json, "active", false);
  if (!active) return fail(pin_error(active.error()));
  auto shadow = read_backend(json, "shadow", true);
  if (!shadow) return fail(pin_error(shadow.error()));
  auto pinned = json_field::u64(json, "pinnedAtMs");
  if (!pinned) return fail(pin_error(pinned.error().message));
  auto reason = json_field::optional_string(json, "prePinRoutedToLegacyReason");
  if (!reason) return fail(pin_error(reason.error().message));
  // The fields are moved in only after all of them have been read, so a failure returns no
  // half-filled pin.
  pin.turn_id = std::move(*turn);
  pin.session_id = std::move(*session);
  pin.shadow = *shadow;
  pin.pinned_at_ms = *pinned;
  pin.pre_pin_routed_to_legacy_reason = std::move(*reason);
  return pin;
}

std::string runtime_backend_pin_text(const AgentRuntimeBackendPin& pin) {
  OrderedJson json;
  json["turnId"] = pin.turn_id;
  json["sessionId"] = pin.session_id;
  json["active"] = kBackendName;
  // An absent shadow is written as null, whereas an absent reason leaves its key out; the reader
  // takes both forms.
  json["shadow"] = pin.shadow ? OrderedJson(kBackendName) : OrderedJson(nullptr);
  json["pinnedAtMs"] = pin.pinned_at_ms;
  if (pin.pre_pin_routed_to_legacy_reason) json["prePinRoutedToLegacyReason"] = *pin.pre_pin_routed_to_legacy_reason;
  return json_text(json, JsonStyle::pretty) + "\n";
}

Result<fs::path> write_runtime_backend_pin(std::string_view turn_id, std::string_view session_id,
                                           std::optional<AgentRuntimeBackend> shadow,
                                           const std::optional<std::string>& pre_pin_reason) {
  auto data = foundation::data_dir();
  if (!data) return fail(pin_error("HOME and USERPROFILE are unset"));
  // Both ids are checked before any path is built from them or the disk is touched.
  ZORVIK_TRY(validate_pin_identifier(turn_id));
  ZORVIK_TRY(validate_pin_identifier(session_id));
  const fs::path root = *data / kPinsFolder;
  // Links are not followed, so a link standing where the folder belongs is refused even if it
  // leads to a directory. When nothing can be described here, the creation below makes the folder
  // or reports the error.
  if (auto facts = platform::describe_path(root, /*follow=*/false);
      facts && facts->kind != platform::DescriptorFacts::Kind::directory) {
    return fail(pin_error("refusing non-directory runtime backend pin root"));
  }
  if (auto made = platform::create_private_directories(root); !made)
    return fail(pin_error(platform::io_error_text(made.error())));

  const fs::path path = root / (std::string(turn_id) + ".json");
  if (auto facts = platform::describe_path(path, /*follow=*/false); facts) {
    // Read as the private file this writer makes: a link, another user's file or a large one
    // is refused rather than followed or read whole.
    auto bytes = platform::read_private_file(path, kPinByteBound);
    if (!bytes) return fail(pin_error("runtime backend pin: " + bytes.error().message));
    auto existing = ZORVIK_TRY(read_runtime_backend_pin(*bytes));
    // Only the two ids are compared. A repeat with another shadow or reason still succeeds, and
    // the file keeps the values and time of the first call.
    if (existing.turn_id == turn_id && existing.session_id == session_id) return path;
    return fail(pin_error("runtime backend pin conflicts with the existing turn"));
  } else if (facts.error() != std::errc::no_such_file_or_directory) {
    return fail(pin_error(platform::io_error_text(facts.error())));
  }

  AgentRuntimeBackendPin pin;
  pin.turn_id = std::string(turn_id);
  pin.session_id = std::string(session_id);
  pin.shadow = shadow;
  pin.pinned_at_ms = now_unix_ms();
  if (pre_pin_reason) {
    // A reason of only white space is dropped, and " x " is stored as "x".
    const std::string_view trimmed = unicode::trim_white_space(*pre_pin_reason);
    if (!trimmed.empty()) pin.pre_pin_routed_to_legacy_reason = std::string(trimmed);
  }
  // The folder is synced by the turn's accepted record, which goes into the same folder before
  // the turn acts; a turn refused before then has nothing for its pin to bind.
  if (auto written = foundation::replace_syncing_folder_later(path, runtime_backend_pin_text(pin)); !written)
    return fail(pin_error(written.error().message));
  return path;
}

}  // namespace zorvik::agent
