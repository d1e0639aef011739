// JSON text in the system's forms (pretty and compact, records in declared order, free-form
// objects in byte order) and a strict reader that names the field that was wrong.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorvik {

enum class JsonStyle { compact, pretty };

// Quotation mark and backslash escaped, control characters as short or \u00XX escapes,
// the solidus and all non-ASCII written as UTF-8. Ill-formed UTF-8 becomes U+FFFD.
std::string json_text(const Json& value, JsonStyle style = JsonStyle::compact);
std::string json_text(const OrderedJson& value, JsonStyle style = JsonStyle::compact);
// The same escapes, but ill-formed UTF-8 is refused instead of replaced: {"json_write", the
// writer's text}. For answers whose every byte must be what the caller gave.
Result<std::string> json_text_strict(const Json& value, JsonStyle style = JsonStyle::compact);
Result<std::string> json_text_strict(const OrderedJson& value, JsonStyle style = JsonStyle::compact);
// The value, or null when absent: how records write their optional members.
template <typename T>
OrderedJson json_or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Adds "exitCode" to a result: the process's exit code, or null when none was obtained (a
// process killed and not reaped in time). The Git and shell results write it alike.
void json_put_exit_code(Json& object, std::optional<std::int32_t> exit_code);

// A JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// A copy of the value in which every object member whose name `secret` holds for has
// `replacement` in place of its value, at any depth. Walks without recursion, so a value of any
// depth is copied within a fixed stack.
Json json_copy_redacting(const Json& value, bool (*secret)(std::string_view name), const Json& replacement);

// Parses exactly one JSON value (white space around it allowed). Rejects duplicate keys,
// trailing data and ill-formed text; the "parse" error names the fault and where it is.
Result<Json> parse_json_strict(std::string_view text);
Result<OrderedJson> parse_ordered_json_strict(std::string_view text);
// The same, except that the object under the top-level member `member` may repeat a key, the
// later value kept (a map that several writers appended to); its own members' objects and the
// rest of the document still refuse repeated keys.
Result<Json> parse_json_strict_later_wins_in(std::string_view text, std::string_view member);

// The name of a value's kind in error texts ("null", "a boolean", "a number", "a string",
// "an array", "an object"), from `value.type()` of either JSON type. Two sets of texts settled
// with other words keep them: integers and fractions told apart ("an integer", "a fractional
// number"; the undo manifest), or arrays and objects named "a sequence" and "a map" (the page
// commands' argument errors).
enum class JsonKindWords { plain, integer_or_fraction, sequence_or_map };
std::string_view json_kind_name(Json::value_t kind, JsonKindWords words = JsonKindWords::plain);

// Field readers for records: "parse" errors saying "missing field `x`" or
// "invalid type for field `x`: expected a string, found a number". The optional readers take an
// absent member and null alike for none. The readers that records in member order need
// (OrderedJson) take either JSON type.
namespace json_field {

template <typename J>
concept Value = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

// How a reader words a member of the wrong type: `expected` in place of the reader's own
// expectation ("a string", "an unsigned integer"), and ", found <kind>" left out where a
// record's texts were settled without it.
struct Wording {
  std::string_view expected = {};
  bool name_found = true;
};
// The texts without the kind found.
inline constexpr Wording kWithoutFound{.name_found = false};

template <Value J>
Result<const J*> require(const J& object, std::string_view key);
template <Value J>
Result<std::string> string(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<bool> boolean(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::optional<bool>> optional_boolean(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::uint64_t> u64(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::optional<std::uint64_t>> optional_u64(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::int64_t> i64(const J& object, std::string_view key, Wording wording = {});
template <Value J>
Result<std::optional<std::int64_t>> optional_i64(const J& object, std::string_view key, Wording wording = {});
// An unsigned integer of at most 4,294,967,295: "invalid value for field `x`: out of range for u32".
Result<std::uint32_t> u32(const Json& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key);
// Any number, as a floating-point value.
Result<std::optional<double>> optional_number(const Json& object, std::string_view key, Wording wording = {});
// The member that must be an array, left as it is for its elements' own readers.
template <Value J>
Result<const J*> array(const J& object, std::string_view key, Wording wording = {});
// None (nullptr) when absent or null.
template <Value J>
Result<const J*> optional_array(const J& object, std::string_view key, Wording wording = {});
// An array of strings.
Result<std::vector<std::string>> string_list(const Json& object, std::string_view key);
Result<std::optional<std::vector<std::string>>> optional_string_list(const Json& object, std::string_view key);
// A string that is one of `words`, matched exactly; gives its index. Any other string is
// "unknown variant `x`, expected one of `a`, `b`" with the words in the order given.
Result<std::size_t> one_of(const Json& object, std::string_view key, std::span<const std::string_view> words);
Result<std::size_t> one_of_value(const Json& value, std::span<const std::string_view> words);
// Refuses any key outside `known`: "unknown field `x`, expected one of `a`, `b`".
Result<void> only_known(const Json& object, std::initializer_list<std::string_view> known);
Result<void> is_object(const Json& value, std::string_view what);

// How a record reads the keys that are not its fields, and whether it may also arrive as an
// array of its fields' values in field order.
enum class UnknownKeys { refuse, skip };
enum class ArrayForm { refused, accepted };
// The record `value` as an object of its members, ready for the readers above: an object as it
// is (keys outside `fields` refused as only_known does, or left for nobody to read); an array of
// exactly as many elements as `fields` becomes the object of those fields in order ("invalid
// length n, expected m elements" otherwise). Anything else is a type error naming `what`.
Result<Json> record(const Json& value, std::string_view what, std::span<const std::string_view> fields,
                    UnknownKeys unknown, ArrayForm array_form);
}  // namespace json_field

}  // namespace zorvik
