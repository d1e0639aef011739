#include "core/foundation/command_error.h"

#include "base/unicode.h"

namespace zorvik {

Result<OrderedJson> command_error_to_value(const Error& error) {
  // The JSON writer refuses ill-formed UTF-8; say so instead of building a broken object.
  if (!unicode::is_valid_utf8(error.code) || !unicode::is_valid_utf8(error.message))
    return fail(Error{"json_write", "invalid UTF-8 in command error"});
  OrderedJson value = OrderedJson::object();
  value["kind"] = error.code;
  value["message"] = error.message;
  return value;
}

}  // namespace zorvik
