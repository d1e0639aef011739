/*
 * Compiles the textual argument rules of the tool contracts into Rule trees once, then checks the
 * JSON arguments of each call against them. read_contract and read_rule build the table kept by
 * contracts(); contract_holds looks up each key's rule and passes the value to holds, which
 * recurses into arrays and nested objects. This strict check gives one fixed message for a broken
 * contract. On such a refusal check_tool_in_agent_catalog asks validate_against_schema for a
 * readable explanation, which is worked out from the tool's input schema and not from the rules.
 */
#include "core/broker/argument_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/broker/internal/contracts_source.h"

namespace zorvik::broker {

namespace {

using detail::as_negative_integer;
using detail::as_non_negative_integer;
using detail::contracts_defect;

constexpr std::string_view kNotObject = "local tool args must be an object";
constexpr std::string_view kUserConfirmedNotBoolean =
    "legacy userConfirmed compatibility input must be a boolean when present";
constexpr std::string_view kStrictFailure = "local tool arguments failed strict validation";
// Written "*" in a rule. No size or integer can exceed it, so the comparisons need no special
// case, except for finite numbers.
constexpr std::uint64_t kUnbounded = UINT64_MAX;

// The contract's words for git.rewrite's operation (the Git area's destructive operations; its
// tests hold the two lists equal).
constexpr std::array<std::string_view, 4> kGitOperationWords = {"force_push_with_lease", "reset_hard",
                                                                "clean_untracked", "delete_branch"};

// A Git operation as the contract admits it: a word by itself, or an object whose one member is
// the word with the value null.
bool holds_git_operation(const Json& value) {
  const auto known = [](std::string_view word) {
    return std::find(kGitOperationWords.begin(), kGitOperationWords.end(), word) != kGitOperationWords.end();
  };
  if (value.is_string()) return known(value.get_ref<const std::string&>());
  // The size is tested before begin() is read, as an empty object has no first member.
  // "reset_hard" and {"reset_hard": null} both pass; a second member or a value other than null is
  // refused.
  return value.is_object() && value.size() == 1 && value.begin().value().is_null() && known(value.begin().key());
}

// A new kind needs a spelling in read_rule and a case in holds. One that holds does not handle
// falls through to its last default and refuses every value.
enum class Kind {
  non_blank,  // non-blank, at most `max` (characters or bytes)
  non_empty,  // at least one byte, at most `max` characters
  text,       // at most `max` (characters or bytes), empty included
  bytes,      // `min` to `max` bytes
  string,     // any string
  path,
  channel_id,
  integer,  // a non-negative integer from `min` to `max`
  finite,   // any finite number, magnitude at most `max`
  boolean,
  one_of,
  object_or_null,
  array,  // `min` to `max` items, each satisfying `item`
  mail_to,
  edits,
  blocks,
  adapter_spec,
  modifiers,
  scroll,
  absolute_path,
  app_name,
  page_url,
  fetch_url,
  server_name,
  credential_name,
  agent_name,
  script_ext,
  memory_name,
  git_operation,  // a destructive Git operation's name, or the one-member object form
};

// One flat record serves all kinds, and a kind ignores the fields it does not use. `item` is set
// for arrays; it is a pointer because a Rule cannot contain itself, and a shared one so that rules
// stay copyable.
struct Rule {
  Kind kind = Kind::string;
  bool null_is_none = false;  // null reads as the value's absence
  bool in_bytes = false;
  bool refuse_nul = false;
  std::uint64_t min = 0;
  std::uint64_t max = kUnbounded;
  std::vector<std::string> words;
  std::shared_ptr<const Rule> item;
};

// Conditions that span several keys and so cannot be written as the rule of one value.
enum class Cross { none, edit_forms, scroll_nonzero };

struct ArgumentContract {
  // Key -> (required, rule), in key order.
  std::map<std::string, std::pair<bool, Rule>, std::less<>> keys;
  // Lets the "userConfirmed" key through without a rule of its own; build_tool_argument_validator
  // has already checked that it is a boolean.
  bool user_confirmed = false;
  Cross cross = Cross::none;
};

// ---- reading the rules of the data ----

std::vector<std::string_view> split(std::string_view text, char separator) {
  // Empty parts are kept and there is at least one part, so parts[0] exists even for an empty
  // text. "a::b" gives "a", "" and "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::uint64_t number_of(std::string_view text, std::string_view rule) {
  // Reads a bound digit by digit: "128" goes through 1 and 12 to 128. `rule` is used only to name
  // the offending rule in a defect.
  if (text == "*") return kUnbounded;
  std::uint64_t value = 0;
  if (text.empty()) contracts_defect(fmt::format("rule `{}`: a bound is empty", rule));
  for (char c : text) {
    if (c < '0' || c > '9') contracts_defect(fmt::format("rule `{}`: `{}` is not a number", rule, text));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Rule read_rule(std::string_view text) {
  // The prefix is peeled off by recursion: "null_or:int:0:5" becomes the rule of "int:0:5" with
  // null admitted as well.
  if (text.starts_with("null_or:")) {
    Rule rule = read_rule(text.substr(8));
    rule.null_is_none = true;
    return rule;
  }
  Rule rule;
  if (text.starts_with("array:")) {
    const auto parts = split(text, ':');
    if (parts.size() < 4) contracts_defect(fmt::format("rule `{}`: array needs min, max and item", text));
    rule.kind = Kind::array;
    rule.min = number_of(parts[1], text);
    rule.max = number_of(parts[2], text);
    // The item's rule may contain colons, so it is cut from the original text, not taken from
    // parts[3]. For "array:1:20:text:ch:200" the offset is 5 + 1 + 2 plus three colons, 11, which
    // leaves "text:ch:200".
    const auto item_at = parts[0].size() + parts[1].size() + parts[2].size() + 3;
    rule.item = std::make_shared<const Rule>(read_rule(text.substr(item_at)));
    return rule;
  }
  // Handled before the "+nonul" suffix and the split at colons, so both would be taken as part of
  // a word. "oneof:left|right" gives the words "left" and "right".
  if (text.starts_with("oneof:")) {
    rule.kind = Kind::one_of;
    for (auto word : split(text.substr(6), '|')) rule.words.emplace_back(word);
    return rule;
  }
  std::string_view body = text;
  // The flag is consulted only by text_rule, so it has an effect on the kinds that function checks
  // and on no others.
  if (body.ends_with("+nonul")) {
    rule.refuse_nul = true;
    body.remove_suffix(6);
  }
  const auto parts = split(body, ':');
  // Reads the unit and bound starting at index `at` and insists that nothing follows.
  // "nonblank:ch:200" has three parts, so with `at` 1 the unit is "ch" and the bound 200.
  const auto measure = [&](std::size_t at) {
    if (parts.size() != at + 2 || (parts[at] != "ch" && parts[at] != "B"))
      contracts_defect(fmt::format("rule `{}`: expected ch or B and a bound", text));
    rule.in_bytes = parts[at] == "B";
    rule.max = number_of(parts[at + 1], text);
  };
  // Kinds spelled by a bare name. They take no parameters: "path:5" has two parts, fails the size
  // test below and ends as an unknown rule.
  static const std::map<std::string_view, Kind> kNamed = {
      {"string", Kind::string},
      {"path", Kind::path},
      {"channel_id", Kind::channel_id},
      {"bool", Kind::boolean},
      {"object_or_null", Kind::object_or_null},
      {"mail_to", Kind::mail_to},
      {"edits", Kind::edits},
      {"blocks", Kind::blocks},
      {"adapter_spec", Kind::adapter_spec},
      {"modifiers", Kind::modifiers},
      {"scroll", Kind::scroll},
      {"absolute_path", Kind::absolute_path},
      {"app_name", Kind::app_name},
      {"page_url", Kind::page_url},
      {"fetch_url", Kind::fetch_url},
      {"server_name", Kind::server_name},
      {"credential_name", Kind::credential_name},
      {"agent_name", Kind::agent_name},
      {"script_ext", Kind::script_ext},
      {"memory_name", Kind::memory_name},
      {"git_operation", Kind::git_operation},
  };
  const auto head = parts[0];
  if (head == "nonblank") {
    rule.kind = Kind::non_blank;
    measure(1);
  } else if (head == "nonempty") {
    rule.kind = Kind::non_empty;
    measure(1);
    // text_rule counts characters for this kind whatever the unit, so a bound in bytes is refused
    // here instead of being misread.
    if (rule.in_bytes) contracts_defect(fmt::format("rule `{}`: nonempty counts characters", text));
  } else if (head == "text") {
    rule.kind = Kind::text;
    measure(1);
  } else if (head == "bytes" || head == "int") {
    if (parts.size() != 3) contracts_defect(fmt::format("rule `{}`: expected two bounds", text));
    rule.kind = head == "bytes" ? Kind::bytes : Kind::integer;
    rule.min = number_of(parts[1], text);
    rule.max = number_of(parts[2], text);
  } else if (head == "positive" || head == "nonneg") {
    // The upper bound stays unbounded; the two words differ only in whether 0 is admitted.
    rule.kind = Kind::integer;
    rule.min = head == "positive" ? 1 : 0;
  } else if (head == "finite") {
    rule.kind = Kind::finite;
    // The bound limits the magnitude, so "finite:100" admits -100 to 100, and "finite" alone sets
    // no limit.
    if (parts.size() == 2) rule.max = number_of(parts[1], text);
  } else if (auto named = kNamed.find(head); named != kNamed.end() && parts.size() == 1) {
    rule.kind = named->second;
  } else {
    contracts_defect(fmt::format("unknown argument rule `{}`", text));
  }
  return rule;
}

ArgumentContract read_contract(const Json& tool, std::string_view name) {
  // A missing entry reads as null, which is not an object, and is reported as a defect like any
  // other wrong type.
  const auto& arguments = tool.value("arguments", Json());
  if (!arguments.is_object()) contracts_defect(fmt::format("tool `{}`: no argument contract", name));
  ArgumentContract contract;
  // A typed request record is read by the same rules: declared keys, required keys and JSON
  // types, with no lengths in its rules.
  const Json* keys = nullptr;
  if (arguments.contains("typed")) {
    keys = &arguments["typed"]["fields"];
  } else if (arguments.contains("keys")) {
    keys = &arguments["keys"];
  }
  if (!keys || !keys->is_object()) contracts_defect(fmt::format("tool `{}`: arguments have no keys", name));
  for (const auto& [key, rule] : keys->items()) {
    if (!rule.is_string()) contracts_defect(fmt::format("tool `{}`: rule of `{}` is not a text", name, key));
    // A trailing "!" marks the key as required and is not part of its name: "path!" declares a
    // required key "path".
    const bool required = key.ends_with('!');
    const std::string plain = required ? key.substr(0, key.size() - 1) : key;
    contract.keys.emplace(plain, std::pair{required, read_rule(rule.get<std::string>())});
  }
  contract.user_confirmed = arguments.value("userConfirmed", false);
  const std::string cross = arguments.value("cross", "");
  if (cross == "edit_forms") {
    contract.cross = Cross::edit_forms;
  } else if (cross == "scroll_nonzero") {
    contract.cross = Cross::scroll_nonzero;
  } else if (!cross.empty()) {
    // An unknown word is a defect and is not ignored, so a misspelt cross rule cannot silently
    // drop its check.
    contracts_defect(fmt::format("tool `{}`: unknown cross rule `{}`", name, cross));
  }
  return contract;
}

// Built on the first call and kept for the life of the process; C++ makes this initialisation safe
// between threads. The first lookup reads the rules of all tools, so a defect in one tool's
// contract shows up even when another tool is asked for.
const std::map<std::string, ArgumentContract, std::less<>>& contracts() {
  static const auto table = [] {
    std::map<std::string, ArgumentContract, std::less<>> built;
    for (const auto& tool : detail::tool_contracts_source()) {
      const std::string name = tool.value("name", "");
      // emplace reports false for a name already in the table, so a repeated tool is a defect and
      // its second contract does not replace the first.
      if (name.empty() || !built.emplace(name, read_contract(tool, name)).second)
        contracts_defect(fmt::format("tool `{}`: missing or repeated name", name));
    }
    return built;
  }();
  return table;
}

// ---- the measures ----

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The two units differ outside ASCII: "é" as one code point is 1 character but 2 bytes in UTF-8.
std::size_t measure(std::string_view text, bool in_bytes) {
  return in_bytes ? text.size() : unicode::count_scalars(text);
}

// Covers 0 to 31 and 127 to 159, so 133 is a control character and 160 is not.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// An empty text passes, so callers that need content test for it themselves. Bytes outside ASCII
// fail the predicates used here, which makes byte and character counts equal for texts that pass.
bool all_bytes(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && unicode::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Says nothing about missing keys, and an empty object passes; callers check the keys they need
// separately.
bool only_keys_among(const Json& object, std::initializer_list<std::string_view> known) {
  for (const auto& item : object.items())
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) return false;
  return true;
}

// Declared ahead because holds and the nested shape checks below call each other.
bool holds(const Rule& rule, const Json& value);

bool text_rule(const Rule& rule, const std::string& text) {
  // Applied before the kind is looked at, so the flag works the same for each text kind, including
  // the plain string that has no other limit.
  if (rule.refuse_nul && text.find('\0') != std::string::npos) return false;
  switch (rule.kind) {
    case Kind::non_blank:
      return !is_blank(text) && measure(text, rule.in_bytes) <= rule.max;
    case Kind::non_empty:
      return !text.empty() && measure(text, false) <= rule.max;
    case Kind::text:
      return measure(text, rule.in_bytes) <= rule.max;
    case Kind::bytes:
      return text.size() >= rule.min && text.size() <= rule.max;
    default:
      return true;
  }
}

// An object of the edits list: only oldText, newText and replaceAll.
bool holds_edit(const Json& edit) {
  // oldText needs at least one byte, while newText may be empty, so replacing a passage with
  // nothing is a valid edit. Each is limited to 1048576 bytes.
  static const Rule old_text{.kind = Kind::bytes, .min = 1, .max = 1048576};
  static const Rule new_text{.kind = Kind::text, .in_bytes = true, .max = 1048576};
  if (!edit.is_object() || !only_keys_among(edit, {"oldText", "newText", "replaceAll"})) return false;
  if (!edit.contains("oldText") || !holds(old_text, edit["oldText"])) return false;
  if (!edit.contains("newText") || !holds(new_text, edit["newText"])) return false;
  return !edit.contains("replaceAll") || edit["replaceAll"].is_boolean();
}

// Only "type" is required. The other keys are checked by themselves when present and not against
// the type, so {"type": "spacer", "level": 2} passes.
bool holds_block(const Json& block) {
  static const Rule kinds{.kind = Kind::one_of,
                          .words = {"title", "subtitle", "heading", "paragraph", "bullets", "numbered", "spacer"}};
  static const Rule text{.kind = Kind::text, .in_bytes = true, .max = 80000};
  static const Rule items{.kind = Kind::array,
                          .max = 100,
                          .item = std::make_shared<const Rule>(Rule{.kind = Kind::bytes, .min = 1, .max = 80000})};
  static const Rule level{.kind = Kind::integer, .min = 1, .max = 3};
  static const Rule align{.kind = Kind::one_of, .words = {"left", "center", "right"}};
  if (!block.is_object() || !only_keys_among(block, {"type", "text", "items", "level", "align"})) return false;
  if (!block.contains("type") || !holds(kinds, block["type"])) return false;
  // Absent passes, but a key that is present must satisfy its rule; a null value does not count as
  // absent, because none of these rules admits null.
  const auto optional = [&](std::string_view key, const Rule& rule) {
    const auto it = block.find(key);
    return it == block.end() || holds(rule, *it);
  };
  return optional("text", text) && optional("items", items) && optional("level", level) && optional("align", align);
}

// Checks the outer shape: `send` must be an object, `id` is checked when present, and unknown keys
// are refused at each level. The values of the other known keys are not looked at here.
bool holds_adapter_spec(const Json& spec) {
  static const Rule id{.kind = Kind::channel_id};
  if (!spec.is_object() || !only_keys_among(spec, {"id", "displayName", "send", "receive", "pollSeconds"}))
    return false;
  if (spec.contains("id") && !holds(id, spec["id"])) return false;
  const auto send = spec.find("send");
  if (send == spec.end() || !send->is_object() || !only_keys_among(*send, {"method", "url", "headers", "body"}))
    return false;
  const auto receive = spec.find("receive");
  // The adapter store checks the rest of the adapter's description; a receive that is not an object is its to refuse.
  return receive == spec.end() || !receive->is_object() ||
         only_keys_among(*receive, {"url", "headers", "messagesPath", "textPath", "senderPath", "idPath"});
}

// Admits null and integers from -10000 to 10000. The two signs are read by separate helpers, so
// each end of the range has its own test.
bool holds_scroll_amount(const Json& value) {
  if (value.is_null()) return true;
  if (auto positive = as_non_negative_integer(value)) return *positive <= 10000;
  if (auto negative = as_negative_integer(value)) return *negative >= -10000;
  return false;
}

bool holds(const Rule& rule, const Json& value) {
  // Tested before the kind, so a "null_or" rule admits null for kinds that would otherwise demand
  // a string or a number.
  if (rule.null_is_none && value.is_null()) return true;
  switch (rule.kind) {
    case Kind::non_blank:
    case Kind::non_empty:
    case Kind::text:
    case Kind::bytes:
    case Kind::string:
      // The type test must come first, as get_ref throws when the value is not a string.
      return value.is_string() && text_rule(rule, value.get_ref<const std::string&>());
    case Kind::integer: {
      const auto number = as_non_negative_integer(value);
      return number && *number >= rule.min && *number <= rule.max;
    }
    case Kind::finite: {
      if (!value.is_number()) return false;
      const double number = value.get<double>();
      // An unbounded rule skips the magnitude test. Converted to double, its limit would be about
      // 1.8e19 and would refuse a finite value such as 1e300.
      return std::isfinite(number) && (rule.max == kUnbounded || std::fabs(number) <= static_cast<double>(rule.max));
    }
    case Kind::boolean:
      return value.is_boolean();
    case Kind::one_of:
      return value.is_string() &&
             std::find(rule.words.begin(), rule.words.end(), value.get_ref<const std::string&>()) != rule.words.end();
    case Kind::object_or_null:
      return value.is_object() || value.is_null();
    case Kind::git_operation:
      return holds_git_operation(value);
    case Kind::array:
      // The size is tested first, so an oversized array is refused without visiting its items.
      // `item` is set wherever an array rule is built, so it can be dereferenced here.
      return value.is_array() && value.size() >= rule.min && value.size() <= rule.max &&
             std::all_of(value.begin(), value.end(), [&](const Json& item) { return holds(*rule.item, item); });
    case Kind::edits:
      return value.is_array() && !value.empty() && value.size() <= 64 &&
             std::all_of(value.begin(), value.end(), holds_edit);
    case Kind::blocks:
      return value.is_array() && !value.empty() && value.size() <= 400 &&
             std::all_of(value.begin(), value.end(), holds_block);
    case Kind::adapter_spec:
      return holds_adapter_spec(value);
    case Kind::modifiers:
      // Iterating over an object visits its values, so this tests each flag. All four are optional
      // and an empty object passes.
      return value.is_object() && only_keys_among(value, {"command", "shift", "option", "control"}) &&
             std::all_of(value.begin(), value.end(), [](const Json& flag) { return flag.is_boolean(); });
    case Kind::scroll:
      return holds_scroll_amount(value);
    default:
      break;
  }
  // The kinds that left the switch above without an answer all describe strings, so one type test
  // covers the cases below.
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  switch (rule.kind) {
    case Kind::path:
      // A NUL byte is refused because a C string would end there and name a different path from
      // the one checked. The limit counts bytes, not characters.
      return !is_blank(text) && text.size() <= 4096 && text.find('\0') == std::string::npos;
    case Kind::channel_id:
      return !text.empty() && text.size() <= 32 &&
             all_bytes(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    case Kind::mail_to:
      // Only the presence of "@" is required, so a text holding several addresses passes as well.
      return !is_blank(text) && unicode::count_scalars(text) <= 320 && text.find('@') != std::string::npos;
    case Kind::absolute_path:
      // Absolute on this system: rooted at "/". No "~" expansion: the index is given the path as written.
      return !is_blank(text) && unicode::count_scalars(text) <= 4096 && text.starts_with('/');
    case Kind::app_name: {
      // Length and content are judged on the trimmed name, so surrounding spaces neither count nor
      // cause a refusal. Separators and ".." are refused anywhere in it, which keeps it a plain
      // name and not a path; "a..b" is refused too.
      const auto name = unicode::trim_white_space(text);
      if (name.empty() || unicode::count_scalars(name) > 128) return false;
      if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
          name.find("..") != std::string_view::npos)
        return false;
      // next_scalar moves `at` forward itself, which is why the loop has no step of its own.
      for (std::size_t at = 0; at < name.size();)
        if (is_control(unicode::next_scalar(name, at))) return false;
      return true;
    }
    case Kind::page_url: {
      const auto address = unicode::trim_white_space(text);
      if (!starts_with_ascii_nocase(address, "https://") && !starts_with_ascii_nocase(address, "http://")) return false;
      if (unicode::count_scalars(address) > 2048) return false;
      // Scans the text as given, not the trimmed address. A leading space therefore gets past the
      // scheme test above and is refused here.
      for (std::size_t at = 0; at < text.size();) {
        const char32_t c = unicode::next_scalar(text, at);
        if (is_control(c) || unicode::is_white_space(c)) return false;
      }
      return true;
    }
    case Kind::fetch_url:
      return text.size() > 6 && unicode::count_scalars(text) <= 2048 &&
             (text.starts_with("http://") || text.starts_with("https://"));
    case Kind::server_name:
      return !is_blank(text) && unicode::count_scalars(text) <= 64 &&
             all_bytes(text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
    case Kind::credential_name:
      return !text.empty() && text.size() <= 128 && all_bytes(text, [](char c) {
        return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
      });
    case Kind::agent_name:
      // The emptiness test guards text[0]. The first character must be a letter or digit, so "-a"
      // and "_a" are refused while "a-b" passes.
      return !text.empty() && text.size() <= 64 && is_ascii_alnum(text[0]) &&
             all_bytes(text, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
    case Kind::script_ext:
      return !text.empty() && text.size() <= 8 &&
             all_bytes(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    case Kind::memory_name: {
      // A closed list compared exactly, so another spelling or case, or a name with a folder in
      // front, is refused.
      static constexpr std::array<std::string_view, 9> kNames = {"profile.md", "user-profile.md", "preferences.md",
                                                                 "notes.md",   "long-term.md",    "persona.md",
                                                                 "anima.md",   "shadow.md",       "self.md"};
      return std::find(kNames.begin(), kNames.end(), text) != kNames.end();
    }
    default:
      // Refuses a kind that neither switch knows, so a forgotten case shows up as refused calls
      // and not as unchecked values.
      return false;
  }
}

// A missing key counts as zero. A negative integer cannot be zero, so its presence is enough.
bool is_nonzero_integer(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (auto positive = as_non_negative_integer(*it)) return *positive != 0;
  return as_negative_integer(*it).has_value();
}

bool cross_holds(Cross cross, const Json& args) {
  switch (cross) {
    case Cross::none:
      return true;
    case Cross::edit_forms: {
      const bool single = args.contains("oldText") || args.contains("newText");
      const bool listed = args.contains("edits");
      // Exactly one form must be used. With neither form both flags are false, and with both forms
      // both are true; either way they are equal and the call is refused. An oldText without
      // newText gets past this line and fails on the next.
      if (single == listed) return false;
      return listed || (args.contains("oldText") && args.contains("newText"));
    }
    case Cross::scroll_nonzero:
      // One moving axis is enough, so a horizontal amount of 0 passes with a vertical amount of 5.
      return is_nonzero_integer(args, "horizontal") || is_nonzero_integer(args, "vertical");
  }
  return false;
}

// Works in both directions: first each given key must be declared and its value must hold, then
// each required key must be given. The cross rule comes last and can rely on values that already
// fit their own rules.
bool contract_holds(const ArgumentContract& contract, const Json& args) {
  for (const auto& [key, value] : args.items()) {
    if (key == "userConfirmed" && contract.user_confirmed) continue;
    const auto it = contract.keys.find(key);
    if (it == contract.keys.end() || !holds(it->second.second, value)) return false;
  }
  for (const auto& [key, rule] : contract.keys)
    if (rule.first && !args.contains(key)) return false;
  return cross_holds(contract.cross, args);
}

// Unexpected names come from the call, so each is cut to 64 characters to keep a long key from
// filling the message. An empty list gives an empty text.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += '\'';
    out += unicode::take_scalars(name, 64);
    out += '\'';
  }
  return out;
}

// Compared with the lower-cased key, so these entries have to stay in lower case.
constexpr std::array<std::string_view, 8> kFolderWords = {"dir",   "path",  "root",   "file",
                                                          "paths", "files", "folder", "directory"};

}  // namespace

bool has_argument_contract(std::string_view tool_name) { return contracts().contains(tool_name); }

Result<void> build_tool_argument_validator(const Json& args, std::string_view tool_name) {
  if (!args.is_object()) return fail(tool_error_invalid_args(kNotObject));
  // Checked before the tool is looked up, so a value of the wrong type gets its own message
  // whether or not the tool's contract admits the key.
  if (const auto it = args.find("userConfirmed"); it != args.end() && !it->is_boolean())
    return fail(tool_error_invalid_args(kUserConfirmedNotBoolean));
  const auto& table = contracts();
  const auto contract = table.find(tool_name);
  // A tool without a contract is refused with the same message as arguments that break one, so
  // nothing passes merely because its rules are absent.
  if (contract == table.end() || !contract_holds(contract->second, args))
    return fail(tool_error_invalid_args(kStrictFailure));
  return {};
}

// A search that can be resumed: `it` belongs to the caller and is left just past the key returned,
// so repeated calls yield each unlisted key once. The view points at the object's own key, so it
// must be copied before the object changes or goes away.
std::optional<std::string_view> first_key_not_listed(Json::const_iterator& it, Json::const_iterator end,
                                                     std::span<const std::string> names) {
  for (; it != end; ++it) {
    const std::string& key = it.key();
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      ++it;
      return std::string_view(key);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> first_item_not_in_set(std::span<const std::string>::iterator& it,
                                                      std::span<const std::string>::iterator end, const Json& object) {
  for (; it != end; ++it) {
    // The postfix step reads the current name and moves the iterator past it in one go; without
    // that, the caller's loop would find the same name forever.
    if (!object.contains(*it)) return std::string_view(*it++);
  }
  return std::nullopt;
}

// Explains a refusal that has already happened and does not test values itself. It compares only
// the names of the arguments with the schema, so calling it for valid arguments would still
// produce a complaint.
std::string validate_against_schema(const LocalToolDefinition& definition, const Json& args) {
  const std::string name(definition.name);
  auto schema = parse_json_strict(definition.input_schema);
  if (!schema) return name + " arguments failed strict validation";
  if (!args.is_object()) return name + " requires a JSON object of arguments";

  std::vector<std::string> properties;
  // A schema without a properties object leaves this list empty, and each given argument is then
  // reported as unexpected.
  if (const auto it = schema->find("properties"); it != schema->end() && it->is_object())
    for (const auto& item : it->items()) properties.push_back(item.key());
  std::vector<std::string> required;
  if (const auto it = schema->find("required"); it != schema->end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) required.push_back(item.get<std::string>());

  std::vector<std::string> unexpected;
  auto key = args.cbegin();
  while (auto found = first_key_not_listed(key, args.cend(), properties)) unexpected.emplace_back(*found);
  std::vector<std::string> missing;
  std::span<const std::string> required_view(required);
  auto name_it = required_view.begin();
  while (auto found = first_item_not_in_set(name_it, required_view.end(), args)) missing.emplace_back(*found);

  std::vector<std::string> problems;
  if (!unexpected.empty()) problems.push_back("unexpected argument " + quoted_list(unexpected));
  if (!missing.empty()) problems.push_back("missing required argument " + quoted_list(missing));
  // The names all fit, so what the strict check refused must lie in a value or in a combination of
  // them; which one is not known here.
  if (problems.empty()) problems.emplace_back("an argument value was the wrong type or out of range");
  std::string joined;
  // The separator goes in only after the first problem, giving for example "unexpected argument
  // 'dir'; missing required argument 'path'".
  for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;

  std::string explanation = fmt::format("{} rejected: {}. It accepts only {}.", name, joined, quoted_list(properties));
  if (!definition.traits.folder_hint.empty()) {
    for (const auto& unexpected_key : unexpected) {
      const auto lowered = unicode::ascii_lower(unexpected_key);
      // Both the hint and an unexpected key that resembles a folder word are needed. "Dir" matches
      // after lowering, and the break adds the hint once even when several keys match.
      if (std::find(kFolderWords.begin(), kFolderWords.end(), lowered) == kFolderWords.end()) continue;
      explanation += " ";
      explanation += definition.traits.folder_hint;
      break;
    }
  }
  return explanation;
}

// An empty result means the call may go on. `index` is passed through unchanged so the caller can
// tell which call the problem belongs to.
std::optional<ToolCallProblem> check_tool_in_agent_catalog(std::uint64_t index, std::string_view tool_name,
                                                           const Json& args) {
  const auto* definition = find_local_tool(tool_name);
  if (!definition) return ToolCallProblem{index, fmt::format("tool '{}' is not in the agent catalog", tool_name)};
  auto valid = build_tool_argument_validator(args, tool_name);
  if (valid) return std::nullopt;
  // Only a refusal of the arguments is explained from the schema; another error keeps its own
  // message, since a comparison of argument names would not describe it.
  if (valid.error().code == error_code::invalid_args)
    return ToolCallProblem{index, validate_against_schema(*definition, args)};
  return ToolCallProblem{index, valid.error().message};
}

}  // namespace zorvik::broker
