// Readers of a validated call's arguments, for the tool areas' own readers: texts, counts, flags,
// lists and numbers, with what is absent as none, and an internal defect for a required one
// that the validation should have refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::toolkit {

// "internal_error": "argument `<name>` is missing or of the wrong kind after validation".
Error reader_defect(std::string_view name);

// The three number forms of a JSON value: a non-negative integer, a negative integer, a floating
// value (written with a fraction or an exponent). A value built in code from a signed integer that
// is not negative counts as a non-negative integer.
inline std::optional<std::uint64_t> as_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}
inline std::optional<std::int64_t> as_negative_integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return value.get<std::int64_t>();
  return std::nullopt;
}

// The member, or none when absent or the arguments are not an object.
const Json* argument_member(const Json& args, std::string_view name);

// The text, or none when absent or not a text.
std::optional<std::string> read_optional_text_argument(const Json& args, std::string_view name);
// The text; absent or not a text is an internal defect.
Result<std::string> read_text_argument(const Json& args, std::string_view name);
// The value when it is a non-negative integer, else none.
std::optional<std::uint64_t> read_u64_argument(const Json& args, std::string_view name);
// True only for the boolean true.
bool read_flag_argument(const Json& args, std::string_view name);
// A number as a floating-point value; absent or not a number is an internal defect.
Result<double> read_number_argument(const Json& args, std::string_view name);
// The text items of the list in order, other items skipped; absent or not a list: empty.
std::vector<std::string> read_text_items(const Json& args, std::string_view name);
// None when absent; else every item as a text. A value that is not a list of texts is an
// internal defect.
Result<std::optional<std::vector<std::string>>> read_text_list(const Json& args, std::string_view name);

}  // namespace zorvik::toolkit
