/*
 * Reads single members out of a tool call's arguments, every reader going through one lookup by
 * name. The readers differ in how they treat a missing or mistyped member: the lenient ones give
 * none, false or an empty list, the strict ones return the internal defect. Text, numbers and
 * flags are never converted into one another, so the text "5" is not a count.
 */
#include "core/toolkit/arguments.h"

#include <fmt/format.h>

namespace zorvik::toolkit {

Error reader_defect(std::string_view name) {
  return tool_error_new("internal_error",
                        fmt::format("argument `{}` is missing or of the wrong kind after validation", name));
}

// The pointer leads into `args` and is good only while that value lives unchanged. A member
// holding JSON null is found, not absent.
const Json* argument_member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> read_optional_text_argument(const Json& args, std::string_view name) {
  const Json* value = argument_member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Result<std::string> read_text_argument(const Json& args, std::string_view name) {
  auto text = read_optional_text_argument(args, name);
  if (!text) return fail(reader_defect(name));
  return std::move(*text);
}

std::optional<std::uint64_t> read_u64_argument(const Json& args, std::string_view name) {
  const Json* value = argument_member(args, name);
  // Both -1 and 3.0 give none, as the second is a floating value.
  return value ? as_non_negative_integer(*value) : std::nullopt;
}

bool read_flag_argument(const Json& args, std::string_view name) {
  const Json* value = argument_member(args, name);
  return value && value->is_boolean() && value->get<bool>();
}

Result<double> read_number_argument(const Json& args, std::string_view name) {
  const Json* value = argument_member(args, name);
  if (!value || !value->is_number()) return fail(reader_defect(name));
  return value->get<double>();
}

std::vector<std::string> read_text_items(const Json& args, std::string_view name) {
  std::vector<std::string> texts;
  const Json* value = argument_member(args, name);
  if (!value || !value->is_array()) return texts;
  for (const auto& item : *value)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

Result<std::optional<std::vector<std::string>>> read_text_list(const Json& args, std::string_view name) {
  const Json* value = argument_member(args, name);
  // Only absence gives none: an empty list comes back as a present, empty vector, and a null
  // member is a defect.
  if (!value) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return fail(reader_defect(name));
  std::vector<std::string> texts;
  for (const auto& item : *value) {
    if (!item.is_string()) return fail(reader_defect(name));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace zorvik::toolkit
