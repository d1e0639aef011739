/*
 * Writes JSON values as text and reads typed members out of parsed objects. A write first runs the
 * hand-written append functions; when they give up, the library writes the whole value again from
 * the start, and only that second step tells the replacing form from the strict one. A read finds
 * the member first, then checks its type, and every failure comes back as a "parse" error value.
 * The optional readers test for an absent or null member and then hand over to the strict reader
 * of the same type, so both give the same type errors. The functions keep no state between calls.
 */
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/canonical_json.h"

namespace zorvik {

namespace {

// -1 asks the library for its one-line form. The 2 has to agree with the two spaces a level that
// append_pretty_json writes, or the layout would change whenever a value falls back to the
// library.
int indent(JsonStyle style) { return style == JsonStyle::pretty ? 2 : -1; }

// The compact form written straight into one string, byte for byte what the library's own writer
// gives: texts are escaped a run at a time instead of one decoded character at a time, which
// matters for the model's request bodies (tens of kilobytes of prompt text, three times a turn).
// Members come in the value's own order (sorted for `Json`, as made for `OrderedJson`). Numbers
// and the rare leaves are written by the library. False, with `out` partly written, when a text
// is not well-formed UTF-8: the caller then leaves the whole value to the library, which knows
// how to replace or refuse it.
template <typename J>
bool append_compact_json(std::string& out, const J& value) {
  // Both JSON types share one kind enumeration, so the same case labels serve either
  // instantiation.
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // A member name can be ill-formed UTF-8 just as a text can, so names stop the writer too.
        if (!append_canonical_json_text(out, it.key())) return false;
        out += ':';
        if (!append_compact_json(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append_compact_json(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::string:
      // The text is taken by reference, so a long string is not copied before it is escaped.
      return append_canonical_json_text(out, value.template get_ref<const typename J::string_t&>());
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return true;
    default:
      // Numbers and binary values end up here. They hold no text to decode, so the strict handler
      // has nothing to refuse.
      out += value.dump(-1, ' ', false, J::error_handler_t::strict);
      return true;
  }
}

// The pretty form the same way, in the library's layout: two spaces a level, ": " after a name,
// "{}" and "[]" for empty containers, leaves as in the compact form. Chat files and their daily
// snapshot (tens of megabytes of message text) are written in it. False as the compact writer's.
template <typename J>
bool append_pretty_json(std::string& out, const J& value, std::size_t depth) {
  const bool is_object = value.type() == nlohmann::json::value_t::object;
  // A leaf has no layout of its own and goes to the compact writer. A binary value returns false
  // instead, which sends the whole document to the library even when all its text is well-formed.
  if (!is_object && value.type() != nlohmann::json::value_t::array) {
    // A binary leaf is laid out over lines of its own by the library.
    return value.type() != nlohmann::json::value_t::binary && append_compact_json(out, value);
  }
  // Without this exit an empty container would be written with a blank line between its brackets.
  if (value.empty()) {
    out += is_object ? "{}" : "[]";
    return true;
  }
  out += is_object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    // Members sit one level deeper than their container. For {"a":[1]} the name follows two spaces
    // at depth 0, the 1 follows four at depth 1, and the closing bracket of the array returns to
    // two.
    out.append(2 * (depth + 1), ' ');
    // The iterator's key() throws on an array, so a name is asked for only in an object; value()
    // works for both.
    if (is_object) {
      if (!append_canonical_json_text(out, it.key())) return false;
      out += ": ";
    }
    if (!append_pretty_json(out, it.value(), depth + 1)) return false;
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += is_object ? '}' : ']';
  return true;
}

// The value written by the writers above, or none when they leave it to the library.
template <typename J>
std::optional<std::string> dump_fast(const J& value, JsonStyle style) {
  std::string out;
  const bool written =
      style == JsonStyle::compact ? append_compact_json(out, value) : append_pretty_json(out, value, 0);
  // The partly written text is dropped here, so the fallback starts from an empty string.
  if (!written) return std::nullopt;
  return out;
}

// Cannot fail on ill-formed text: the fast writers decline it, and the library then puts U+FFFD in
// its place.
template <typename J>
std::string dump(const J& value, JsonStyle style) {
  if (auto out = dump_fast(value, style)) return std::move(*out);
  return value.dump(indent(style), ' ', false, J::error_handler_t::replace);
}

// The library reports ill-formed UTF-8 by throwing; this is the one place that catches it.
template <typename J>
Result<std::string> dump_strict(const J& value, JsonStyle style) {
  // Text the fast writers accept is well-formed, so strict and replacing output are the same and
  // need no separate path.
  if (auto out = dump_fast(value, style)) return std::move(*out);
  try {
    // Runs for values the fast writers declined. Ill-formed text throws here and supplies the
    // error's wording, while a pretty document with a binary leaf simply succeeds.
    return value.dump(indent(style), ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error{"json_write", e.what()});
  }
}

// `got` is used only for the name of its kind. A number under `n` where a string is wanted gives
// "invalid type for field `n`: expected a string, found a number"; `wording` can replace the
// expectation or drop the last part.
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
  // Must come before the lookup: find() on a non-object just returns end(), so an array or a
  // number would pass for an object without the member.
  if (!object.is_object()) return not_an_object();
  auto it = object.find(key);
  // This null pointer is a successful result meaning none, not an error. A non-null one points
  // into `object` and lasts only as long as that object is alive and unchanged.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional reader from its strict one: absent and null are none.
template <typename T, typename J, typename Read>
Result<std::optional<T>> optional_of(const J& object, std::string_view key, Read read) {
  // Only the presence test happens here. `read` looks the member up again by itself, so it must be
  // bound to the same object and key.
  auto member = ZORVIK_TRY(present(object, key));
  if (member == nullptr) return std::optional<T>();
  auto value = ZORVIK_TRY(read());
  return std::optional<T>(std::move(value));
}

}  // namespace

// Each word set changes only its own kinds: with integer_or_fraction an array is still "an array".
// Signed and unsigned integers share a name because the difference is one of storage; binary and
// discarded values are "a value".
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
// Goes through a JSON string value, so ill-formed UTF-8 is replaced here as well.
std::string json_quote(std::string_view text) { return dump(Json(std::string(text)), JsonStyle::compact); }

// Names are tested only for object members; array elements are walked, and the outermost value
// itself has no name to test. With `secret` true for "k" and "x" as replacement, {"a":[{"k":1}]}
// becomes {"a":[{"k":"x"}]}.
Json json_copy_redacting(const Json& value, bool (*secret)(std::string_view name), const Json& replacement) {
  Json out;
  // Each container's slots are made before its children are visited, so no pointer taken to a
  // slot moves while it waits on the stack.
  std::vector<std::pair<const Json*, Json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    // The pair is copied out before the pop, because the pushes below may reuse or move the
    // stack's storage.
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      *to = Json::array();
      auto& slots = to->get_ref<Json::array_t&>();
      // Sized once, before any address is taken; growing the array later would move the slots
      // already queued.
      slots.resize(from->size());
      for (std::size_t i = 0; i < slots.size(); ++i) pending.emplace_back(&(*from)[i], &slots[i]);
    } else if (from->is_object()) {
      *to = Json::object();
      auto& members = to->get_ref<Json::object_t&>();
      for (auto it = from->begin(); it != from->end(); ++it) {
        // The sorted object is a node-based map, so adding further names does not move the slots
        // queued earlier in this loop.
        Json& slot = members[it.key()];
        // A matching member is never queued, so nothing beneath it is visited or copied.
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

namespace json_field {

// `what` goes into the message without backquotes, so it can be a phrase as well as a name. Null
// is refused like any other non-object.
Result<void> is_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return fail(tool_error_parse(
      fmt::format("invalid type for {}: expected an object, found {}", what, json_kind_name(value.type()))));
}

// A member that is null counts as found, unlike in present(); the typed readers then refuse it as
// a wrong type. The pointer leads into `object` and must not outlive it.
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

// Nothing is converted: 0, 1 and "true" are type errors.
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

// The library keeps signed and unsigned integers apart, and a non-negative number may be stored
// either way. A signed 5 passes the second test, while -1 and the fraction 5.0 are type errors.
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

// The library calls an unsigned value an integer too, so the first test excludes it and the second
// checks its range. 9223372036854775807 is accepted; one more is reported as a wrong type, not as
// out of range.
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

// Has no strict counterpart, so it tests presence and type itself. Integers beyond 2^53 may lose
// precision in the conversion.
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

// The pointer itself serves as the optional: nullptr is none, while an empty array gives a
// non-null pointer.
template <Value J>
Result<const J*> optional_array(const J& object, std::string_view key, Wording wording) {
  auto member = present(object, key);
  // One exit for two outcomes: the "expected an object" error and the successful null pointer are
  // both passed on as they are.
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
// The header only declares these templates, so other files can link only to the instantiations
// made here. A new reader for both types needs its own row in the macro.
ZORVIK_JSON_FIELD_READERS(Json)
ZORVIK_JSON_FIELD_READERS(OrderedJson)
#undef ZORVIK_JSON_FIELD_READERS

namespace {

// The words "a" and "b" give "`a`, `b`"; an empty list gives an empty string.
std::string backquoted_list(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : ", ") + fmt::format("`{}`", w);
  return out;
}

// The value must be an object or null, since the iterator's key() throws for other kinds. Keys are
// visited in sorted order, so of several unknown ones the first in that order is reported.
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

// Reading through u64 first gives negatives and fractions the ordinary type error; only a proper
// integer that is too large gets the range error. 4294967295 passes and 4294967296 does not.
Result<std::uint32_t> u32(const Json& object, std::string_view key) {
  auto value = ZORVIK_TRY(u64(object, key));
  if (value > UINT32_MAX)
    return fail(tool_error_parse(fmt::format("invalid value for field `{}`: out of range for u32", key)));
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key) {
  return optional_of<std::uint32_t>(object, key, [&] { return u32(object, key); });
}

// One element that is not a string fails the whole list, and the error names the field but not the
// position. An empty array gives an empty list.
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

// An absent or null member is none, which stays distinct from the empty list an empty array gives.
Result<std::optional<std::vector<std::string>>> optional_string_list(const Json& object, std::string_view key) {
  return optional_of<std::vector<std::string>>(object, key, [&] { return string_list(object, key); });
}

// The result is a position in `words`, so reordering that list changes what each index means. With
// no key at hand, the type error cannot name a field.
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
  // A non-string gets its error replaced by one that names the field; an unknown word keeps the
  // message listing the choices.
  if (!index && !value->is_string()) return wrong_type(key, "a string", *value);
  return index;
}

Result<Json> record(const Json& value, std::string_view what, std::span<const std::string_view> fields,
                    UnknownKeys unknown, ArrayForm array_form) {
  if (value.is_object()) {
    if (unknown == UnknownKeys::refuse) {
      ZORVIK_TRY(only_known_of(value, fields));
    }
    // The copy still holds any unknown keys when they are to be skipped.
    return value;
  }
  if (value.is_array() && array_form == ArrayForm::accepted) {
    // The count must match exactly, because position alone ties an element to its field; a shorter
    // array is not filled up with nulls.
    if (value.size() != fields.size())
      return fail(tool_error_parse(
          fmt::format("invalid length {} for {}, expected {} elements", value.size(), what, fields.size())));
    Json members = Json::object();
    // Fields `a` and `b` with [1, null] give {"a":1,"b":null}, and the optional readers then take
    // `b` as none.
    for (std::size_t i = 0; i < fields.size(); ++i) members[std::string(fields[i])] = value[i];
    return members;
  }
  return fail(tool_error_parse(fmt::format("invalid type for {}: expected {}, found {}", what,
                                           array_form == ArrayForm::accepted ? "an object or an array" : "an object",
                                           json_kind_name(value.type()))));
}

}  // namespace json_field
// The test is for presence, not for the number, so exit code 0 is written as 0 and not as null.
// The member is written in either case and replaces an earlier "exitCode".
void json_put_exit_code(Json& object, std::optional<std::int32_t> exit_code) {
  object["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
}

}  // namespace zorvik
