/*
 * Decides on a call's arguments before its effect: whether its paths are protected, its event
 * window is acceptable, and its credentials appear in the owner's own words. Which arguments count
 * is read from the tool's catalogue traits, so a tool joins a check through its entry rather than
 * through code here. The credential functions build on one another: texts are collected by dotted
 * path, compared with the owner's text, and bound to the request as a keyed digest. Nothing here
 * writes a record; refusals go back as errors or plain values for the caller to act on.
 */
#include "core/broker/internal/gate_checks.h"

#include <algorithm>
#include <array>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"

namespace zorvik::broker {

namespace fs = std::filesystem;

namespace {

// Binds credentials to the owner's request; fixed, 24 bytes.
constexpr std::string_view kCredentialBindingLabel = "zorvik.cred-owner-bind.1";
// The label is the first element of the digested binding, so changing it changes every binding
// digest and earlier ones no longer match.
static_assert(kCredentialBindingLabel.size() == 24);

// Compared with whole path components, so "/home/u/.cargo/bin" matches and "/home/u/.cargo-old"
// does not.
constexpr std::array<std::string_view, 5> kToolchainFolders{".cargo", ".rustup", ".nvm", ".volta", ".pyenv"};
// Both checks read the canonical path, not the text as given. The protected classes apply to every
// path argument, the toolchain folders only to a destination, so a tool may still read from a
// toolchain folder.
Result<void> check_one_path(std::string_view tool_name, const PathArgument& argument, std::string_view text) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  const fs::path real = foundation::canonicalize_with_missing_tail(resolved);
  if (auto class_word = foundation::classify_protected_path(real)) {
    return fail(tool_error_with_message("protected_path",
                                        std::string(tool_name) + " cannot access " + std::string(argument.key) +
                                            " through a generic tool (" + std::string(*class_word) +
                                            "); use the dedicated credential or Quillmere-state capability"));
  }
  if (argument.destination && is_toolchain_path(real)) {
    return fail(tool_error_with_message(
        "protected_path", std::string(tool_name) + " cannot modify " + std::string(argument.key) +
                              " (toolchain_root): interpreters and build tools the sandbox attests are not writable "
                              "through generic file tools"));
  }
  return {};
}

// Indexes without a bounds check: the caller must ensure that from + count lies within the text.
bool is_digit_run(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Expects digits already confirmed by is_digit_run; another character would silently give a wrong
// number.
std::int64_t number_at(std::string_view text, std::size_t from, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian); the month is 1 to 12.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March, which puts the leap day last. For 1970-01-01, y becomes 1969, era 4,
  // yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 gives y = -1, which must fall in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A missing key, a value that is not text and arguments that are not an object all give an empty
// text, which parse_local_timestamp then turns down by its length.
std::string text_argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Error unavailable_in_build(std::string_view what) {
  return tool_error_with_message("unavailable", std::string(what) + " is not available in this build");
}

// Works on the text alone and does not touch the disk, so callers pass an already resolved path.
// Backslashes become slashes first, so one split serves both path styles.
bool is_toolchain_path(const fs::path& path) {
  std::string text = unicode::to_valid_utf8(path.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('/', start);
    // The parts are views into text, which must stay unchanged from here on.
    parts.push_back(std::string_view(text).substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  for (std::string_view part : parts) {
    if (std::find(kToolchainFolders.begin(), kToolchainFolders.end(), part) != kToolchainFolders.end()) return true;
  }
  // Written as i + 2 < size because size - 2 would wrap around for a path of one part.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == ".local" && parts[i + 1] == "share" && parts[i + 2] == "uv") return true;
  }
  return false;
}

// An absent argument is passed over, and so is a list item that is not text; the first path
// refused ends the check.
Result<void> check_protected_paths(const LocalToolDefinition& tool, const Json& args) {
  if (!args.is_object()) return {};
  const std::string_view tool_name = tool.name;
  for (const PathArgument& argument : tool.traits.path_arguments) {
    auto it = args.find(std::string(argument.key));
    if (it == args.end()) continue;
    if (it->is_string()) {
      ZORVIK_TRY(check_one_path(tool_name, argument, it->get_ref<const std::string&>()));
    } else if (argument.list && it->is_array()) {
      for (const Json& item : *it) {
        if (!item.is_string()) continue;
        ZORVIK_TRY(check_one_path(tool_name, argument, item.get_ref<const std::string&>()));
      }
    }
  }
  return {};
}

// Gives seconds since 1970 as if the local time were UTC, with no zone offset applied:
// "1970-01-02T01:00:00" gives 86400 + 3600 = 90000. The length is tested first so the fixed
// positions can be read.
std::optional<std::int64_t> parse_local_timestamp(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (!is_digit_run(t, 0, 4) || !is_digit_run(t, 5, 2) || !is_digit_run(t, 8, 2) || !is_digit_run(t, 11, 2) ||
      !is_digit_run(t, 14, 2) || !is_digit_run(t, 17, 2)) {
    return std::nullopt;
  }
  const std::int64_t year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  const std::int64_t hour = number_at(t, 11, 2), minute = number_at(t, 14, 2), second = number_at(t, 17, 2);
  // Days up to 31 pass in every month, so "2024-02-31" is accepted and counts as 2 March 2024.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Day 1 of the month plus the days after it, so the 31st of a short month runs on.
  const std::int64_t days = days_from_civil(year, month, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The foreground check comes first, and its refusal ends the call before the event window is
// looked at. A tool with neither trait passes unchanged.
Result<void> precheck_routine_effect(const LocalToolDefinition& tool, const toolkit::ToolSpec* spec,
                                     const toolkit::PreflightCall& call, std::uint64_t now_ms) {
  if (tool.traits.foreground_surface) {
    // A foreground tool without its hook is refused rather than let through unchecked.
    if (!spec || !spec->before_effect) return fail(toolkit::not_available_in_this_build(tool.name));
    if (auto admitted = spec->before_effect(call); !admitted) return admitted;
  }
  // Stands in for absent arguments, so a tool with an event window is then refused for its missing
  // start and end.
  static const Json kNoArguments = Json::object();
  const Json& args = call.args ? *call.args : kNoArguments;
  if (!tool.traits.event_window) return {};
  const auto start = parse_local_timestamp(text_argument(args, "start"));
  const auto end = parse_local_timestamp(text_argument(args, "end"));
  if (!start || !end) {
    return fail(tool_error_new("invalid_event_window", "start and end must be local times shaped yyyy-MM-ddTHH:mm:ss"));
  }
  const std::int64_t now = static_cast<std::int64_t>(now_ms / 1000);
  // The limits are 86400 s (1 day) back, 1209600 s (14 days) long and 31622400 s (366 days) ahead.
  // The day back also leaves room for local times being counted without their zone offset. An
  // event of exactly 14 days passes; one of zero length does not.
  if (*start >= now - 86400 && *end > *start && *end - *start <= 1209600 && *start <= now + 31622400) return {};
  return fail(tool_error_new("invalid_event_window",
                             "the event must end after it starts, last at most 14 days, and start within the coming "
                             "year (start and end are local times shaped yyyy-MM-ddTHH:mm:ss)"));
}

namespace {

// The texts at one dotted path: a member name steps into an object, "*" into every element of a
// list, a number into one element; what is found at the end counts when it is text.
void texts_at(const Json& value, std::string_view path, std::vector<std::string>& out) {
  // An empty path means every step has been taken. Values that are not text are dropped here
  // without an error.
  if (path.empty()) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    return;
  }
  // "a.*.b" splits into the step "a" and the rest "*.b"; the last step has no dot and leaves an
  // empty rest, which ends the recursion.
  const std::size_t dot = path.find('.');
  const std::string_view step = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (step == "*") {
    if (!value.is_array()) return;
    for (const Json& element : value) texts_at(element, rest, out);
  } else if (value.is_array()) {
    std::size_t index = 0;
    for (char c : step) {
      if (c < '0' || c > '9') return;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    // An empty step leaves the index at 0, so without this test it would pick the first element.
    if (!step.empty() && index < value.size()) texts_at(value[index], rest, out);
  } else if (value.is_object()) {
    const auto it = value.find(step);
    if (it != value.end()) texts_at(*it, rest, out);
  }
}

}  // namespace

// Keeps the order of the catalogue's paths, and keeps repeated and empty texts. Order matters to
// serialize_credential_binding, and an empty text counts as outside the source in
// any_credential_outside_source.
std::vector<std::string> collect_credential_texts(const LocalToolDefinition& tool, const Json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  for (std::string_view path : tool.traits.credential_arguments) texts_at(args, path, out);
  return out;
}

// Keeps only texts found verbatim in the owner's message, without repeats. Credentials need just
// one character, which excludes the empty text that any search would find; secret arguments must
// reach the longer minimum, so short everyday words are less likely to be taken as secrets.
std::vector<std::string> secrets_from_owner_words(const LocalToolDefinition& tool, const Json& args,
                                                  std::string_view owner_source) {
  std::vector<std::string> out;
  auto take = [&](std::string text, std::size_t shortest) {
    if (text.size() >= shortest && owner_source.find(text) != std::string_view::npos &&
        std::ranges::find(out, text) == out.end())
      out.push_back(std::move(text));
  };
  for (std::string& credential : collect_credential_texts(tool, args)) take(std::move(credential), 1);
  if (!args.is_object()) return out;
  for (std::string_view key : tool.traits.secret_arguments) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string()) take(it->get<std::string>(), kShortestOwnerWordsSecret);
  }
  return out;
}

// The empty test is needed because an empty text is found in every string. No credentials at all
// gives false.
bool any_credential_outside_source(std::span<const std::string> credentials, std::string_view owner_source) {
  return std::any_of(credentials.begin(), credentials.end(), [&](const std::string& credential) {
    return credential.empty() || owner_source.find(credential) == std::string_view::npos;
  });
}

// Returns the keyed digest of the binding, not its serialized form. Credentials enter as their own
// keyed digests, in the order given, so the same credentials in another order bind differently.
Result<std::string> serialize_credential_binding(const foundation::SessionDigestKey& key, std::string_view principal,
                                                 std::string_view binding_generation,
                                                 std::string_view source_message_sha256,
                                                 std::span<const std::string> credentials) {
  std::vector<std::string> digests;
  for (const std::string& credential : credentials) digests.push_back(foundation::keyed_digest_hex(key, credential));
  CanonicalJsonWriter w;
  w.begin_array()
      .text(kCredentialBindingLabel)
      .text(principal)
      .text(binding_generation)
      .text(source_message_sha256)
      .text_array(digests)
      .end_array();
  auto bytes = ZORVIK_TRY(std::move(w).finish());
  return foundation::keyed_digest_hex(key, bytes);
}

Error effect_admission_error(foundation::OutboundStop stop, std::string_view label) {
  // A stop that was engaged and released again since the lease began is a change, not a halt.
  if (stop == foundation::OutboundStop::halted && foundation::is_input_halted()) {
    return tool_error_with_message("input_halted", foundation::halted_refusal_message());
  }
  // A pending approval keeps its own error; what remains, including a halt already released, is
  // answered as an expired lease that the caller may retry.
  if (stop == foundation::OutboundStop::approval_pending) return foundation::outbound_stop_error(stop);
  return tool_error_with_message("halt_lease_expired",
                                 "The halt or approval state changed while this call was being admitted (" +
                                     std::string(label) + "); nothing ran. Call it again.");
}

}  // namespace zorvik::broker
