// Readers of a validated call's arguments: defaults for optional ones, the numbers' clamping,
// and an internal defect for a required one that the validation should have refused. Used by
// the executors' routing and the broker-run tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/arguments.h"

namespace zorvik::broker {

using toolkit::read_optional_text_argument;
using toolkit::read_text_items;
using toolkit::read_u64_argument;
// The same rule for the document index's "maxFiles" and "maxDepth".
std::optional<std::uint64_t> read_count_argument(const Json& args, std::string_view name);
// None when absent; else every item as a text. A value that is not a list of texts is an
// internal defect ("internal_error").
Result<std::optional<std::vector<std::string>>> read_depends_on(const Json& args);
Result<std::optional<std::vector<std::string>>> read_skip_dir_names(const Json& args);

struct EditRequest {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  bool operator==(const EditRequest&) const = default;
};
// The "edits" list; an edit without both texts is an internal defect.
Result<std::vector<EditRequest>> read_edits(const Json& args);

struct ShellRunArgs {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> stdin_text;
  bool login_shell = false;
};
Result<ShellRunArgs> read_shell_run_args(const Json& args);

// "horizontal" / "vertical": clamped to the 32-bit signed range; 0 when absent, floating, or an
// unsigned value of 2^63 or more.
std::int32_t read_scroll_amount(const Json& args, std::string_view name);

struct KeyModifiers {
  bool command = false;
  bool shift = false;
  bool option = false;
  bool control = false;
  bool operator==(const KeyModifiers&) const = default;
};
// None when "modifiers" is absent or not an object; each flag set only by the boolean true.
std::optional<KeyModifiers> read_key_modifiers(const Json& args);

// The low 32 bits of "ref"; absent, negative or floating is an internal defect.
Result<std::uint32_t> read_element_ref(const Json& args);

}  // namespace zorvik::broker
