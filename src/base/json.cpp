#include "base/json.h"

#include <cstdint>
#include <string>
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

// Builds the value from the reader's events, refusing a repeated key and nesting past the
// bound as it goes. A repeated key is found by the insertion into the object being built, so
// no key is copied a second time; the library's callback reader, which calls back once per
// value and keeps a second stack of what to keep, costs about as much again as the reading.
template <typename J>
class StrictJsonBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `later_wins_member`: when not empty, the object that is the value of the top-level member of
  // that name may repeat a key, its later value kept; everywhere else a repeated key is refused.
  StrictJsonBuilder(J& root, std::string_view later_wins_member) : root_(root), later_wins_member_(later_wins_member) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return put(std::move(value)) != nullptr; }

  bool start_object(std::size_t) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) throw TooDeep{};
    const bool exempt = open_.size() == 1 && !later_wins_member_.empty() && top_level_key_ == later_wins_member_;
    open_.push_back(put(J::value_t::object));
    if (exempt) exempt_depth_ = open_.size();
    return true;
  }
  bool start_array(std::size_t) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) throw TooDeep{};
    open_.push_back(put(J::value_t::array));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back()->template get_ref<typename J::object_t&>();
    if (open_.size() == 1) top_level_key_ = name;
    auto [slot, inserted] = members.emplace(name, nullptr);
    if (!inserted && open_.size() != exempt_depth_) throw DuplicateKey{name};
    member_ = &slot->second;
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Places a value where the text has it: the root, the next element of the open array, or the
  // member whose key came last. Answers where it went.
  template <typename Value>
  J* put(Value&& value) {
    if (open_.empty()) {
      root_ = J(std::forward<Value>(value));
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename J::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = J(std::forward<Value>(value));
    return member_;
  }
  bool close() {
    if (open_.size() == exempt_depth_) exempt_depth_ = 0;
    open_.pop_back();
    return true;
  }

  J& root_;
  std::string_view later_wins_member_;
  // The open objects and arrays, outermost first; each lives in its parent, which does not
  // change while it is open, so the pointers hold.
  std::vector<J*> open_;
  J* member_ = nullptr;
  std::string top_level_key_;
  // How many are open while the exempt object is the innermost; 0 when it is not open.
  std::size_t exempt_depth_ = 0;
};

template <typename J>
Result<J> parse_strict(std::string_view text, std::string_view later_wins_member = {}) {
  J root;
  StrictJsonBuilder<J> builder(root, later_wins_member);
  try {
    J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
    return root;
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

template <typename J>
std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const J& got,
                                  json_field::Wording wording = {}) {
  if (!wording.expected.empty()) expected = wording.expected;
  if (!wording.name_found)
    return fail(tool_error_parse(fmt::format("invalid type for field `{}`: expected {}", key, expected)));
  return fail(tool_error_parse(
      fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, json_kind_name(got.type()))));
}

std::unexpected<Error> not_an_object() { return fail(tool_error_parse("expected an object")); }

// The member, or none when it is absent or null; "expected an object" for anything else.
template <typename J>
Result<const J*> present(const J& object, std::string_view key) {
  if (!object.is_object()) return not_an_object();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional reader from its strict one: absent and null are none.
template <typename T, typename J, typename Read>
Result<std::optional<T>> optional_of(const J& object, std::string_view key, Read read) {
  auto member = ZORVIK_TRY(present(object, key));
  if (member == nullptr) return std::optional<T>();
  auto value = ZORVIK_TRY(read());
  return std::optional<T>(std::move(value));
}

}  // namespace

std::string_view json_kind_name(Json::value_t kind, JsonKindWords words) {
  switch (kind) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return words == JsonKindWords::integer_or_fraction ? "an integer" : "a number";
    case Json::value_t::number_float:
      return words == JsonKindWords::integer_or_fraction ? "a fractional number" : "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return words == JsonKindWords::sequence_or_map ? "a sequence" : "an array";
    case Json::value_t::object:
      return words == JsonKindWords::sequence_or_map ? "a map" : "an object";
    default:
      return "a value";
  }
}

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
  return fail(tool_error_parse(
      fmt::format("invalid type for {}: expected an object, found {}", what, json_kind_name(value.type()))));
}

template <Value J>
Result<const J*> require(const J& object, std::string_view key) {
  if (!object.is_object()) return not_an_object();
  auto it = object.find(key);
  if (it == object.end()) return fail(tool_error_parse(fmt::format("missing field `{}`", key)));
  return &*it;
}

template <Value J>
Result<std::string> string(const J& object, std::string_view key, Wording wording) {
  auto v = ZORVIK_TRY(require(object, key));
  if (!v->is_string()) return wrong_type(key, "a string", *v, wording);
  return v->template get<std::string>();
}

template <Value J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key, Wording wording) {
  return optional_of<std::string>(object, key, [&] { return string(object, key, wording); });
}

template <Value J>
Result<bool> boolean(const J& object, std::string_view key, Wording wording) {
  auto v = ZORVIK_TRY(require(object, key));
  if (!v->is_boolean()) return wrong_type(key, "a boolean", *v, wording);
  return v->template get<bool>();
}

template <Value J>
Result<std::optional<bool>> optional_boolean(const J& object, std::string_view key, Wording wording) {
  return optional_of<bool>(object, key, [&] { return boolean(object, key, wording); });
}

template <Value J>
Result<std::uint64_t> u64(const J& object, std::string_view key, Wording wording) {
  auto v = ZORVIK_TRY(require(object, key));
  if (v->is_number_unsigned()) return v->template get<std::uint64_t>();
  if (v->is_number_integer() && v->template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->template get<std::int64_t>());
  return wrong_type(key, "an unsigned integer", *v, wording);
}

template <Value J>
Result<std::optional<std::uint64_t>> optional_u64(const J& object, std::string_view key, Wording wording) {
  return optional_of<std::uint64_t>(object, key, [&] { return u64(object, key, wording); });
}

template <Value J>
Result<std::int64_t> i64(const J& object, std::string_view key, Wording wording) {
  auto v = ZORVIK_TRY(require(object, key));
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->template get<std::int64_t>();
  if (v->is_number_unsigned() && v->template get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->template get<std::uint64_t>());
  return wrong_type(key, "an integer", *v, wording);
}

template <Value J>
Result<std::optional<std::int64_t>> optional_i64(const J& object, std::string_view key, Wording wording) {
  return optional_of<std::int64_t>(object, key, [&] { return i64(object, key, wording); });
}

Result<std::optional<double>> optional_number(const Json& object, std::string_view key, Wording wording) {
  auto member = ZORVIK_TRY(present(object, key));
  if (member == nullptr) return std::optional<double>();
  if (!member->is_number()) return wrong_type(key, "a number", *member, wording);
  return std::optional<double>(member->get<double>());
}

template <Value J>
Result<const J*> array(const J& object, std::string_view key, Wording wording) {
  auto v = ZORVIK_TRY(require(object, key));
  if (!v->is_array()) return wrong_type(key, "an array", *v, wording);
  return v;
}

template <Value J>
Result<const J*> optional_array(const J& object, std::string_view key, Wording wording) {
  auto member = present(object, key);
  if (!member || *member == nullptr) return member;
  return array(object, key, wording);
}

// The readers both JSON types use.
#define ZORVIK_JSON_FIELD_READERS(J)                                                                \
  template Result<const J*> require(const J&, std::string_view);                                    \
  template Result<std::string> string(const J&, std::string_view, Wording);                         \
  template Result<std::optional<std::string>> optional_string(const J&, std::string_view, Wording); \
  template Result<bool> boolean(const J&, std::string_view, Wording);                               \
  template Result<std::optional<bool>> optional_boolean(const J&, std::string_view, Wording);       \
  template Result<std::uint64_t> u64(const J&, std::string_view, Wording);                          \
  template Result<std::optional<std::uint64_t>> optional_u64(const J&, std::string_view, Wording);  \
  template Result<std::int64_t> i64(const J&, std::string_view, Wording);                           \
  template Result<std::optional<std::int64_t>> optional_i64(const J&, std::string_view, Wording);   \
  template Result<const J*> array(const J&, std::string_view, Wording);                             \
  template Result<const J*> optional_array(const J&, std::string_view, Wording);
ZORVIK_JSON_FIELD_READERS(Json)
ZORVIK_JSON_FIELD_READERS(OrderedJson)
#undef ZORVIK_JSON_FIELD_READERS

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
  auto value = ZORVIK_TRY(u64(object, key));
  if (value > UINT32_MAX)
    return fail(tool_error_parse(fmt::format("invalid value for field `{}`: out of range for u32", key)));
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key) {
  return optional_of<std::uint32_t>(object, key, [&] { return u32(object, key); });
}

Result<std::vector<std::string>> string_list(const Json& object, std::string_view key) {
  auto value = ZORVIK_TRY(require(object, key));
  if (!value->is_array()) return wrong_type(key, "a sequence", *value);
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string())
      return fail(tool_error_parse(fmt::format("invalid type for an element of `{}`: expected a string, found {}", key,
                                               json_kind_name(item.type()))));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> optional_string_list(const Json& object, std::string_view key) {
  return optional_of<std::vector<std::string>>(object, key, [&] { return string_list(object, key); });
}

Result<std::size_t> one_of_value(const Json& value, std::span<const std::string_view> words) {
  if (!value.is_string())
    return fail(tool_error_parse(fmt::format("invalid type: expected one of {}, found {}", backquoted_list(words),
                                             json_kind_name(value.type()))));
  const auto& word = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return fail(tool_error_parse(fmt::format("unknown variant `{}`, expected one of {}", word, backquoted_list(words))));
}

Result<std::size_t> one_of(const Json& object, std::string_view key, std::span<const std::string_view> words) {
  auto value = ZORVIK_TRY(require(object, key));
  auto index = one_of_value(*value, words);
  if (!index && !value->is_string()) return wrong_type(key, "a string", *value);
  return index;
}

Result<Json> record(const Json& value, std::string_view what, std::span<const std::string_view> fields,
                    UnknownKeys unknown, ArrayForm array_form) {
  if (value.is_object()) {
    if (unknown == UnknownKeys::refuse) {
      ZORVIK_TRY(only_known_of(value, fields));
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
                                           json_kind_name(value.type()))));
}

}  // namespace json_field
void json_put_exit_code(Json& object, std::optional<std::int32_t> exit_code) {
  object["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
}

}  // namespace zorvik
