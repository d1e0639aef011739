/*
 * Turns the JSON arguments of a tool call into typed values for the code that runs the tool.
 * Required values that are missing or of the wrong type come back as a reader defect naming the
 * argument, while optional ones fall back to none, false or 0. Most lookups go through one member
 * helper, and flags through is_true, so they share one strict rule.
 */
#include "core/broker/internal/argument_readers.h"

#include <limits>

#include <fmt/format.h>

#include "core/broker/internal/contracts_source.h"
#include "core/broker/tool_routing.h"

namespace zorvik::broker {

namespace {

using toolkit::argument_member;
using toolkit::reader_defect;

const Json* member(const Json& args, std::string_view name) { return argument_member(args, name); }

// Only a JSON true counts; a missing value, the text "true" and the number 1 all give false.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::optional<std::uint64_t> read_count_argument(const Json& args, std::string_view name) {
  return read_u64_argument(args, name);
}

Result<std::optional<std::vector<std::string>>> read_depends_on(const Json& args) {
  return toolkit::read_text_list(args, "dependsOn");
}

Result<std::optional<std::vector<std::string>>> read_skip_dir_names(const Json& args) {
  return toolkit::read_text_list(args, "skipDirNames");
}

// One malformed edit fails the whole list, so no partial set is returned; an empty array is
// accepted and gives no edits.
Result<std::vector<EditRequest>> read_edits(const Json& args) {
  const Json* value = member(args, "edits");
  if (!value || !value->is_array()) return fail(reader_defect("edits"));
  std::vector<EditRequest> edits;
  for (const auto& edit : *value) {
    const Json* old_text = member(edit, "oldText");
    const Json* new_text = member(edit, "newText");
    if (!old_text || !old_text->is_string() || !new_text || !new_text->is_string()) return fail(reader_defect("edits"));
    edits.push_back({old_text->get<std::string>(), new_text->get<std::string>(), is_true(member(edit, "replaceAll"))});
  }
  return edits;
}

Result<ShellRunArgs> read_shell_run_args(const Json& args) {
  auto command = read_optional_text_argument(args, "command");
  // The command is the one argument whose absence fails the read.
  if (!command) return fail(reader_defect("command"));
  ShellRunArgs read;
  read.command = std::move(*command);
  read.args = read_text_items(args, "args");
  read.cwd = read_optional_text_argument(args, "cwd");
  read.timeout_ms = read_u64_argument(args, "timeoutMs");
  read.stdin_text = read_optional_text_argument(args, "stdin");
  read.login_shell = is_true(member(args, "loginShell"));
  return read;
}

std::int32_t read_scroll_amount(const Json& args, std::string_view name) {
  const Json* value = member(args, name);
  if (!value) return 0;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (auto positive = detail::as_non_negative_integer(*value)) {
    // Tested before the clamp, which would otherwise turn such a value into the maximum. Below
    // this bound 3000000000 becomes 2147483647, and further down -3000000000 becomes -2147483648.
    if (*positive >= (std::uint64_t{1} << 63)) return 0;
    return *positive > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(*positive);
  }
  if (auto negative = detail::as_negative_integer(*value))
    return *negative < kMin ? kMin : static_cast<std::int32_t>(*negative);
  return 0;
}

std::optional<KeyModifiers> read_key_modifiers(const Json& args) {
  const Json* value = member(args, "modifiers");
  // An empty object passes this test and yields four false flags, which differs from none.
  if (!value || !value->is_object()) return std::nullopt;
  return KeyModifiers{
      .command = is_true(member(*value, "command")),
      .shift = is_true(member(*value, "shift")),
      .option = is_true(member(*value, "option")),
      .control = is_true(member(*value, "control")),
  };
}

Result<std::uint32_t> read_element_ref(const Json& args) {
  const Json* value = member(args, "ref");
  const auto ref = value ? detail::as_non_negative_integer(*value) : std::nullopt;
  if (!ref) return fail(reader_defect("ref"));
  // Higher bits are dropped without an error: 4294967297, which is 2^32 + 1, reads as 1.
  return static_cast<std::uint32_t>(*ref & 0xFFFFFFFFu);
}

// Splits at the first colon followed by a space: "busy: try: later" gives code "busy" and message
// "try: later". Text without that pair, such as "a:b", is kept whole under "subagent_failed".
Error split_subagent_error(std::string_view text) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return tool_error_new("subagent_failed", text);
  return tool_error_new(text.substr(0, colon), text.substr(colon + 2));
}

}  // namespace zorvik::broker
