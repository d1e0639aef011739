#include "core/foundation/command_error.h"

#include "base/unicode.h"

namespace zorvik {

std::expected<OrderedJson, std::string> command_error_to_value(const CommandError& error) {
  // The JSON writer refuses ill-formed UTF-8; say so instead of building a broken object.
  if (!unicode::is_valid_utf8(error.kind) || !unicode::is_valid_utf8(error.message))
    return std::unexpected(std::string("invalid UTF-8 in command error"));
  OrderedJson value = OrderedJson::object();
  value["kind"] = error.kind;
  value["message"] = error.message;
  return value;
}

}  // namespace zorvik
