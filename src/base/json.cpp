#include "base/json.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace zorvik {

namespace {

int indent(JsonStyle style) { return style == JsonStyle::pretty ? 2 : -1; }

template <typename J>
std::string dump(const J& value, JsonStyle style) {
  return value.dump(indent(style), ' ', false, J::error_handler_t::replace);
}

// The library reports ill-formed UTF-8 by throwing; this is the one place that catches it.
template <typename J>
Result<std::string> dump_strict(const J& value, JsonStyle style) {
  try {
    return value.dump(indent(style), ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error{"json_write", e.what()});
  }
}

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Values nested deeper than this are refused: copying or comparing them recurses once per
// level, and a small hostile text could otherwise exhaust the stack.
constexpr int kMaxDepth = 512;

// The keys seen so far in one open object. Most objects have a few keys, compared in a short
// list without allocating; a large one gets a hash set, so a hostile object with many keys
// still costs linear time.
class SeenKeys {
 public:
  // False when `key` was seen already.
  bool insert(const std::string& key) {
    if (large_.empty()) {
      for (const std::string& seen : small_) {
        if (seen == key) return false;
      }
      if (small_.size() < kSmall) {
        small_.push_back(key);
        return true;
      }
      large_.insert(small_.begin(), small_.end());
    }
    return large_.insert(key).second;
  }
  void clear() {
    small_.clear();
    large_.clear();
  }

 private:
  static constexpr std::size_t kSmall = 16;
  std::vector<std::string> small_;
  std::unordered_set<std::string> large_;
};

// `later_wins_member`: when not empty, the object that is the value of the top-level member of
// that name may repeat a key, its later value kept; everywhere else a repeated key is refused.
template <typename J>
Result<J> parse_strict(std::string_view text, std::string_view later_wins_member = {}) {
  // One set of seen keys per open object or array (arrays hold none, so nesting lines up); the
  // sets are kept and reused, so a parse allocates for them only up to its deepest level.
  std::vector<SeenKeys> levels;
  std::size_t open = 0;
  std::string top_level_key;
  // The level whose object may repeat keys; 0 (the top level, never exempt) when none is open.
  std::size_t exempt_level = 0;
  auto on_event = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using Event = typename J::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        if (open == levels.size()) {
          levels.emplace_back();
        } else {
          levels[open].clear();
        }
        if (event == Event::object_start && open == 1 && !later_wins_member.empty() &&
            top_level_key == later_wins_member)
          exempt_level = open;
        ++open;
        break;
      case Event::object_end:
      case Event::array_end:
        if (open > 0) --open;
        if (exempt_level != 0 && open == exempt_level) exempt_level = 0;
        break;
      case Event::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (open == 1) top_level_key = key;
        if (open > 0 && !(exempt_level != 0 && open - 1 == exempt_level) && !levels[open - 1].insert(key))
          throw DuplicateKey{key};
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), on_event, true, false);
  } catch (const TooDeep&) {
    return fail(tool_error_parse(fmt::format("nesting deeper than {} levels", kMaxDepth)));
  } catch (const DuplicateKey& d) {
    return fail(tool_error_parse(fmt::format("duplicate field `{}`", d.key)));
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    // The library quotes the token it stopped in, which may be part of a key or a token: the
    // message keeps the position and the reason only.
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto pos = what.find(kLastRead); pos != std::string::npos) {
      const auto expected = what.rfind("'; expected ");
      what.erase(pos, expected != std::string::npos && expected >= pos + kLastRead.size() ? expected + 1 - pos
                                                                                          : std::string::npos);
    }
    return fail(tool_error_parse(std::move(what)));
  } catch (const std::exception& e) {
    return fail(tool_error_parse(e.what()));
  }
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  return fail(tool_error_parse(
      fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, kind_name(got))));
}

std::unexpected<Error> not_an_object() { return fail(tool_error_parse("expected an object")); }

}  // namespace

std::string json_text(const Json& value, JsonStyle style) { return dump(value, style); }
std::string json_text(const OrderedJson& value, JsonStyle style) { return dump(value, style); }
Result<std::string> json_text_strict(const Json& value, JsonStyle style) { return dump_strict(value, style); }
Result<std::string> json_text_strict(const OrderedJson& value, JsonStyle style) { return dump_strict(value, style); }
std::string json_quote(std::string_view text) { return dump(Json(std::string(text)), JsonStyle::compact); }

Json json_copy_redacting(const Json& value, bool (*secret)(std::string_view name), const Json& replacement) {
  Json out;
  // Each container's slots are made before its children are visited, so no pointer taken to a
  // slot moves while it waits on the stack.
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      *to = Json::array();
      auto& slots = to->get_ref<Json::array_t&>();
      slots.resize(from->size());
      for (std::size_t i = 0; i < slots.size(); ++i) pending.emplace_back(&(*from)[i], &slots[i]);
    } else if (from->is_object()) {
      *to = Json::object();
      auto& members = to->get_ref<Json::object_t&>();
      for (auto it = from->begin(); it != from->end(); ++it) {
        Json& slot = members[it.key()];
        if (secret(it.key())) {
          slot = replacement;
        } else {
          pending.emplace_back(&it.value(), &slot);
        }
      }
    } else {
      *to = *from;
    }
  }
  return out;
}

Result<Json> parse_json_strict(std::string_view text) { return parse_strict<Json>(text); }
Result<Json> parse_json_strict_later_wins_in(std::string_view text, std::string_view member) {
  return parse_strict<Json>(text, member);
}
Result<OrderedJson> parse_ordered_json_strict(std::string_view text) { return parse_strict<OrderedJson>(text); }

namespace json_field {

Result<void> is_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return fail(
      tool_error_parse(fmt::format("invalid type for {}: expected an object, found {}", what, kind_name(value))));
}

Result<const Json*> require(const Json& object, std::string_view key) {
  if (!object.is_object()) return not_an_object();
  auto it = object.find(key);
  if (it == object.end()) return fail(tool_error_parse(fmt::format("missing field `{}`", key)));
  return &*it;
}

Result<std::string> string(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return wrong_type(key, "a string", **v);
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return not_an_object();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return wrong_type(key, "a string", *it);
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> boolean(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return wrong_type(key, "a boolean", **v);
  return (*v)->get<bool>();
}

Result<std::uint64_t> u64(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_number_unsigned()) return (*v)->get<std::uint64_t>();
  if ((*v)->is_number_integer() && (*v)->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>((*v)->get<std::int64_t>());
  return wrong_type(key, "an unsigned integer", **v);
}

Result<std::int64_t> i64(const Json& object, std::string_view key) {
  auto v = require(object, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_number_integer() && !(*v)->is_number_unsigned()) return (*v)->get<std::int64_t>();
  if ((*v)->is_number_unsigned() && (*v)->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>((*v)->get<std::uint64_t>());
  return wrong_type(key, "an integer", **v);
}

namespace {

std::string backquoted_list(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : ", ") + fmt::format("`{}`", w);
  return out;
}

Result<void> only_known_of(const Json& object, std::span<const std::string_view> known) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto k : known) found = found || k == it.key();
    if (found) continue;
    return fail(
        tool_error_parse(fmt::format("unknown field `{}`, expected one of {}", it.key(), backquoted_list(known))));
  }
  return {};
}

}  // namespace

Result<void> only_known(const Json& object, std::initializer_list<std::string_view> known) {
  return only_known_of(object, std::span<const std::string_view>(known.begin(), known.size()));
}

Result<std::uint32_t> u32(const Json& object, std::string_view key) {
  auto value = u64(object, key);
  if (!value) return fail(value.error());
  if (*value > UINT32_MAX)
    return fail(tool_error_parse(fmt::format("invalid value for field `{}`: out of range for u32", key)));
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<std::string>> string_list(const Json& object, std::string_view key) {
  auto value = require(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return wrong_type(key, "a sequence", **value);
  std::vector<std::string> out;
  out.reserve((*value)->size());
  for (const auto& item : **value) {
    if (!item.is_string())
      return fail(tool_error_parse(
          fmt::format("invalid type for an element of `{}`: expected a string, found {}", key, kind_name(item))));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::size_t> one_of_value(const Json& value, std::span<const std::string_view> words) {
  if (!value.is_string())
    return fail(tool_error_parse(
        fmt::format("invalid type: expected one of {}, found {}", backquoted_list(words), kind_name(value))));
  const auto& word = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return fail(tool_error_parse(fmt::format("unknown variant `{}`, expected one of {}", word, backquoted_list(words))));
}

Result<std::size_t> one_of(const Json& object, std::string_view key, std::span<const std::string_view> words) {
  auto value = require(object, key);
  if (!value) return fail(value.error());
  auto index = one_of_value(**value, words);
  if (!index && !(*value)->is_string()) return wrong_type(key, "a string", **value);
  return index;
}

Result<Json> record(const Json& value, std::string_view what, std::span<const std::string_view> fields,
                    UnknownKeys unknown, ArrayForm array_form) {
  if (value.is_object()) {
    if (unknown == UnknownKeys::refuse) {
      if (auto ok = only_known_of(value, fields); !ok) return fail(ok.error());
    }
    return value;
  }
  if (value.is_array() && array_form == ArrayForm::accepted) {
    if (value.size() != fields.size())
      return fail(tool_error_parse(
          fmt::format("invalid length {} for {}, expected {} elements", value.size(), what, fields.size())));
    Json members = Json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) members[std::string(fields[i])] = value[i];
    return members;
  }
  return fail(tool_error_parse(fmt::format("invalid type for {}: expected {}, found {}", what,
                                           array_form == ArrayForm::accepted ? "an object or an array" : "an object",
                                           kind_name(value))));
}

}  // namespace json_field
void json_put_exit_code(Json& object, std::optional<std::int32_t> exit_code) {
  object["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
}

}  // namespace zorvik
