/*
 * Decides whether a tool's JSON output has the shape its contract describes, answering only true
 * or false without telling which rule failed. The first lookup parses the contract data into a
 * table, which is only read afterwards. A check finds the tool's entry and walks it against the
 * output: satisfies tests an object's keys, holds tests each value, and the two call each other
 * for nested objects and lists, while holds_text tests strings. Defects in the contract data
 * surface while the table is built; a bad output just yields false.
 */
#include "core/broker/internal/output_shape.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/broker/internal/contracts_source.h"
#include "core/foundation/paths.h"

namespace zorvik::broker {

namespace {
// The output rules' own names: the argument rules beside them in the area use the same words.
namespace output_rules {

using detail::as_negative_integer;
using detail::as_non_negative_integer;
using detail::contracts_defect;

constexpr std::string_view kListMarker = "\xE2\x80\xA6[truncated: ";  // "…[truncated: ", 15 bytes
// 18 bytes long. The asset_id rule relies on that length for its offset 18 and its total of 82 (18
// + 64 digits), so the three change together.
constexpr std::string_view kAssetPrefix = "local-file:sha256:";

// A new kind needs a case in holds or holds_text, since a kind that neither handles falls through
// to holds_text's default and refuses every value. To be usable from the data it also needs a
// spelling in read_rule.
enum class Kind {
  string,
  non_empty,
  non_blank,
  boolean,
  is_true,
  is_false,
  integer,
  positive,
  u32,
  signed_integer,
  finite,
  array,
  object,
  any,
  hex64,
  bytes64,
  asset_id,
  asset_prefix,
  rollback_ref,
  job_summary,
  element_list,
  capture_path,
  uuid,
  http_url,
  null_or_string,
  max_bytes,
  byte_range,
  int_range,
  one_of,
  fields_object,  // an object satisfying `nested`
  array_of,       // an array whose every element satisfies `item`
};

struct Contract;

// The kind decides which other members count: min and max for the ranges, words for one_of, nested
// for fields_object, item for array_of. Shared pointers are needed because Contract is still
// incomplete here and a Rule cannot contain itself by value.
struct Rule {
  Kind kind = Kind::any;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::vector<std::string> words;
  std::shared_ptr<const Contract> nested;
  std::shared_ptr<const Rule> item;
};

struct Field {
  std::string key;
  // Looked up only when `key` is absent.
  std::optional<std::string> alternative;
  // Excuses an absent key only; a key that is present with null must still satisfy the rule.
  bool optional = false;
  Rule rule;
};

enum class Cross { none, shell_truncated_paths };

// A member left unset or empty imposes no condition, except `allowed`: once set, even an empty
// list counts and then permits no key at all.
struct Contract {
  std::vector<Field> fields;
  // Smallest and largest number of keys, both inclusive; optional keys that are present count too.
  std::optional<std::pair<std::size_t, std::size_t>> count;
  std::optional<std::vector<std::string>> allowed;
  std::vector<std::string> forbid;
  std::vector<Contract> either;
  Cross cross = Cross::none;
};

// ---- reading the contracts of the data ----

Contract read_contract(const Json& source, std::string_view where);

// A rule is either an object, for nested shapes, or a text, for a single value. `where` is handed
// down unchanged, so a defect deep inside a contract is reported under the tool's name, not the
// field's.
Rule read_rule(const Json& source, std::string_view where) {
  Rule rule;
  if (source.is_object()) {
    if (source.contains("object")) {
      rule.kind = Kind::fields_object;
      // Wrapping the bare field map as a contract sends it through read_contract, so nested keys
      // get the same optional and alternative spelling as top-level ones.
      rule.nested = std::make_shared<const Contract>(read_contract(Json{{"fields", source["object"]}}, where));
    } else if (source.contains("array_of")) {
      rule.kind = Kind::array_of;
      const Json& element = source["array_of"];
      // An object here is the element's field map itself, not another rule object: {"array_of":
      // {"id": "nonempty"}} means a list of objects, each with a non-empty id. A "forbid" list
      // beside it applies to each element.
      if (element.is_object()) {
        Json contract{{"fields", element}};
        if (source.contains("forbid")) contract["forbid"] = source["forbid"];
        rule.item = std::make_shared<const Rule>(Rule{
            .kind = Kind::fields_object, .nested = std::make_shared<const Contract>(read_contract(contract, where))});
      } else {
        rule.item = std::make_shared<const Rule>(read_rule(element, where));
      }
    } else {
      contracts_defect(fmt::format("{}: unknown rule object", where));
    }
    return rule;
  }
  if (!source.is_string()) contracts_defect(fmt::format("{}: a rule is not a text", where));
  const std::string text = source.get<std::string>();
  if (text.starts_with("=")) {
    rule.kind = Kind::one_of;
    std::string_view words = std::string_view(text).substr(1);
    // "=ok|failed" gives the words `ok` and `failed`. The last word has no bar after it, so npos
    // as the length takes the rest and ends the loop.
    for (std::size_t start = 0;;) {
      const auto bar = words.find('|', start);
      rule.words.emplace_back(words.substr(start, bar == std::string_view::npos ? bar : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    return rule;
  }
  // "bytes:1:64" arrives as "1:64" and gives min 1, max 64; "maxbytes:200" arrives as "200" and
  // sets both ends to 200, of which only max is tested. A missing or unexpected colon is a defect,
  // and std::stoull throws when no number can be read.
  const auto bounds = [&](std::string_view rest, bool two) {
    const auto colon = rest.find(':');
    if (two != (colon != std::string_view::npos)) contracts_defect(fmt::format("{}: rule `{}`", where, text));
    rule.min = std::stoull(std::string(rest.substr(0, colon)));
    rule.max = two ? std::stoull(std::string(rest.substr(colon + 1))) : rule.min;
  };
  static const std::map<std::string_view, Kind> kNamed = {
      {"string", Kind::string},
      {"nonempty", Kind::non_empty},
      {"nonblank", Kind::non_blank},
      {"bool", Kind::boolean},
      {"true", Kind::is_true},
      {"false", Kind::is_false},
      {"integer", Kind::integer},
      {"positive", Kind::positive},
      {"u32", Kind::u32},
      {"signed", Kind::signed_integer},
      {"finite", Kind::finite},
      {"array", Kind::array},
      {"object", Kind::object},
      {"any", Kind::any},
      {"hex64", Kind::hex64},
      {"bytes64", Kind::bytes64},
      {"asset_id", Kind::asset_id},
      {"asset_prefix", Kind::asset_prefix},
      {"rollback_ref", Kind::rollback_ref},
      {"job_summary", Kind::job_summary},
      {"element_list", Kind::element_list},
      {"capture_path", Kind::capture_path},
      {"uuid", Kind::uuid},
      {"http_url", Kind::http_url},
      {"null_or_string", Kind::null_or_string},
  };
  // The prefixes are matched with their colon, which keeps them apart from the plain names
  // "bytes64" and "integer".
  if (text.starts_with("maxbytes:")) {
    rule.kind = Kind::max_bytes;
    bounds(std::string_view(text).substr(9), false);
  } else if (text.starts_with("bytes:")) {
    rule.kind = Kind::byte_range;
    bounds(std::string_view(text).substr(6), true);
  } else if (text.starts_with("int:")) {
    rule.kind = Kind::int_range;
    bounds(std::string_view(text).substr(4), true);
  } else if (auto named = kNamed.find(text); named != kNamed.end()) {
    rule.kind = named->second;
  } else {
    contracts_defect(fmt::format("{}: unknown output rule `{}`", where, text));
  }
  return rule;
}

std::vector<std::string> read_words(const Json& source, std::string_view where) {
  if (!source.is_array()) contracts_defect(fmt::format("{}: a key list is not a list", where));
  std::vector<std::string> words;
  for (const auto& word : source) words.push_back(word.get<std::string>());
  return words;
}

Contract read_contract(const Json& source, std::string_view where) {
  if (!source.is_object()) contracts_defect(fmt::format("{}: no output contract", where));
  Contract contract;
  if (const auto it = source.find("fields"); it != source.end()) {
    // Field order is the data's order as written; nlohmann keeps keys sorted, which is only the
    // order of trying the rules and does not change the answer.
    for (const auto& [key, rule] : it->items()) {
      // A key such as "?path|file" means an optional field `path` with the alternative `file`. The
      // question mark comes off first because it covers the whole pair.
      Field field;
      std::string_view name = key;
      if (name.starts_with('?')) {
        field.optional = true;
        name.remove_prefix(1);
      }
      if (const auto bar = name.find('|'); bar != std::string_view::npos) {
        field.alternative = std::string(name.substr(bar + 1));
        name = name.substr(0, bar);
      }
      field.key = std::string(name);
      field.rule = read_rule(rule, where);
      contract.fields.push_back(std::move(field));
    }
  }
  // A plain 3 demands exactly three keys, while [2, 5] accepts two to five.
  if (const auto it = source.find("count"); it != source.end()) {
    if (it->is_array() && it->size() == 2)
      contract.count = std::pair{(*it)[0].get<std::size_t>(), (*it)[1].get<std::size_t>()};
    else
      contract.count = std::pair{it->get<std::size_t>(), it->get<std::size_t>()};
  }
  if (const auto it = source.find("allowed"); it != source.end()) contract.allowed = read_words(*it, where);
  if (const auto it = source.find("forbid"); it != source.end()) contract.forbid = read_words(*it, where);
  if (const auto it = source.find("either"); it != source.end())
    for (const auto& alternative : *it) contract.either.push_back(read_contract(alternative, where));
  const std::string cross = source.value("cross", "");
  if (cross == "shell_truncated_paths") {
    contract.cross = Cross::shell_truncated_paths;
  } else if (!cross.empty()) {
    contracts_defect(fmt::format("{}: unknown cross rule `{}`", where, cross));
  }
  return contract;
}

// The static is initialised once even with concurrent first callers; if building throws, the next
// call tries again. The transparent std::less<> allows lookups by string_view.
const std::map<std::string, Contract, std::less<>>& contracts() {
  static const auto table = [] {
    std::map<std::string, Contract, std::less<>> built;
    for (const auto& tool : detail::tool_contracts_source()) {
      const std::string name = tool.value("name", "");
      const std::string where = fmt::format("tool `{}` output", name);
      // The name is tested before its contract is read, and emplace reports a repeated name
      // instead of overwriting the earlier entry. An absent "output" becomes null, which
      // read_contract reports as no contract.
      if (name.empty() || !built.emplace(name, read_contract(tool.value("output", Json()), where)).second)
        contracts_defect(fmt::format("{}: missing or repeated name", where));
    }
    return built;
  }();
  return table;
}

// ---- the value rules ----

bool holds(const Rule& rule, const Json& value);
bool satisfies(const Contract& contract, const Json& object);

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Compares path text only and does not ask whether the image exists. The file must sit directly in
// `captures`, not in a folder below it, and the extension match is case-sensitive. Without a data
// directory no path passes.
bool is_capture_path(const std::string& text) {
  if (!text.starts_with('/')) return false;
  const auto data = foundation::data_dir();
  if (!data) return false;
  const std::filesystem::path path(text);
  return path.parent_path() == *data / "captures" && path.extension() == ".png";
}

bool is_string_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// `ref` must fit 32 unsigned bits, 0 to 4294967295; further keys of the element are ignored.
bool is_element(const Json& element) {
  if (!element.is_object()) return false;
  const auto ref = element.find("ref");
  const auto number = ref == element.end() ? std::nullopt : as_non_negative_integer(*ref);
  return number && *number < 4294967296u && is_string_field(element, "tag") && is_string_field(element, "name");
}

// Sizes are bytes, not characters, so "é" in UTF-8 counts as two against a limit.
bool holds_text(const Rule& rule, const std::string& text) {
  switch (rule.kind) {
    case Kind::string:
      return true;
    case Kind::non_empty:
      return !text.empty();
    case Kind::non_blank:
      return !unicode::trim_white_space(text).empty();
    case Kind::hex64:
      return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
    case Kind::bytes64:
      return text.size() == 64;
    case Kind::asset_id:
      // The length test comes first, which keeps begin() + 18 inside the string.
      return text.size() == 82 && text.starts_with(kAssetPrefix) &&
             std::all_of(text.begin() + 18, text.end(), is_lower_hex_digit);
    case Kind::asset_prefix:
      return text.starts_with(kAssetPrefix);
    case Kind::rollback_ref:
      return text.size() >= 12 && text.starts_with("rollback-v2-");
    case Kind::capture_path:
      return is_capture_path(text);
    case Kind::uuid:
      return parse_uuid(text).has_value();
    case Kind::http_url: {
      const auto lowered = unicode::ascii_lower(std::string_view(text).substr(0, 8));
      return lowered.starts_with("http://") || lowered.starts_with("https://");
    }
    case Kind::null_or_string:
      return true;
    case Kind::max_bytes:
      return text.size() <= rule.max;
    case Kind::byte_range:
      return text.size() >= rule.min && text.size() <= rule.max;
    case Kind::one_of:
      return std::find(rule.words.begin(), rule.words.end(), text) != rule.words.end();
    default:
      return false;
  }
}

// Kinds that concern strings alone reach the default, where is_string has to precede get_ref
// because get_ref throws on another type.
bool holds(const Rule& rule, const Json& value) {
  switch (rule.kind) {
    case Kind::boolean:
      return value.is_boolean();
    case Kind::is_true:
      return value.is_boolean() && value.get<bool>();
    case Kind::is_false:
      return value.is_boolean() && !value.get<bool>();
    case Kind::integer:
      return as_non_negative_integer(value).has_value();
    case Kind::positive: {
      const auto number = as_non_negative_integer(value);
      return number && *number != 0;
    }
    case Kind::u32: {
      const auto number = as_non_negative_integer(value);
      return number && *number < 4294967296u;
    }
    // Covers the signed 64-bit range: a negative integer, or a non-negative one up to
    // 9223372036854775807.
    case Kind::signed_integer: {
      const auto number = as_non_negative_integer(value);
      return as_negative_integer(value).has_value() || (number && *number <= static_cast<std::uint64_t>(INT64_MAX));
    }
    case Kind::int_range: {
      const auto number = as_non_negative_integer(value);
      return number && *number >= rule.min && *number <= rule.max;
    }
    case Kind::finite:
      return value.is_number() && std::isfinite(value.get<double>());
    case Kind::array:
      return value.is_array();
    case Kind::object:
      return value.is_object();
    case Kind::any:
      return true;
    case Kind::job_summary:
      return value.is_object() && is_string_field(value, "id") && is_string_field(value, "status") &&
             is_string_field(value, "goal");
    // A trimmed list may end in a marker text, accepted in the last position only: [element,
    // marker] passes, [marker, element] fails. An empty list passes.
    case Kind::element_list: {
      if (!value.is_array()) return false;
      for (std::size_t i = 0; i < value.size(); ++i) {
        const Json& element = value[i];
        const bool last_marker = i + 1 == value.size() && element.is_string() &&
                                 element.get_ref<const std::string&>().starts_with(kListMarker);
        if (!last_marker && !is_element(element)) return false;
      }
      return true;
    }
    case Kind::fields_object:
      return value.is_object() && satisfies(*rule.nested, value);
    // An empty list passes. There is no exception for a trimming marker here, so a list of objects
    // that ends in one fails.
    case Kind::array_of:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [&](const Json& e) { return holds(*rule.item, e); });
    case Kind::null_or_string:
      return value.is_null() || value.is_string();
    default:
      return value.is_string() && holds_text(rule, value.get_ref<const std::string&>());
  }
}

bool cross_holds(Cross cross, const Json& object) {
  if (cross == Cross::none) return true;
  // A truncated shell run says where the whole output went.
  const auto truncated = object.find("truncated");
  // A missing or non-boolean `truncated` passes; its type is left to the field rules.
  if (truncated == object.end() || !truncated->is_boolean() || !truncated->get<bool>()) return true;
  return is_string_field(object, "stdoutPath") || is_string_field(object, "stderrPath");
}

// Every condition must hold. Keys that no field names are accepted unless `allowed` or `forbid`
// excludes them, and `allowed` compares literal keys, so an alternative spelling has to be listed
// there as well.
bool satisfies(const Contract& contract, const Json& object) {
  if (contract.count && (object.size() < contract.count->first || object.size() > contract.count->second)) return false;
  if (contract.allowed)
    for (const auto& item : object.items())
      if (std::find(contract.allowed->begin(), contract.allowed->end(), item.key()) == contract.allowed->end())
        return false;
  for (const auto& key : contract.forbid)
    if (object.contains(key)) return false;
  for (const auto& field : contract.fields) {
    auto it = object.find(field.key);
    if (it == object.end() && field.alternative) it = object.find(*field.alternative);
    if (it == object.end()) {
      if (field.optional) continue;
      return false;
    }
    if (!holds(field.rule, *it)) return false;
  }
  // none_of is true for an empty list, so without the emptiness test a contract with no
  // alternatives would refuse every output. Each alternative sees the whole object, so its own
  // count or allowed list applies to all keys.
  if (!contract.either.empty() &&
      std::none_of(contract.either.begin(), contract.either.end(),
                   [&](const Contract& alternative) { return satisfies(alternative, object); }))
    return false;
  return cross_holds(contract.cross, object);
}

}  // namespace output_rules
}  // namespace

bool has_output_contract(std::string_view tool_name) { return output_rules::contracts().contains(tool_name); }

// False stands for a non-object, an unknown tool and a mismatch alike; has_output_contract tells
// the unknown tool apart.
bool check_tool_output_shape(std::string_view tool_name, const Json& output) {
  if (!output.is_object()) return false;
  const auto& table = output_rules::contracts();
  const auto contract = table.find(tool_name);
  return contract != table.end() && output_rules::satisfies(contract->second, output);
}

}  // namespace zorvik::broker
