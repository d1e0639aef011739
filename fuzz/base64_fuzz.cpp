// The strict base64 decoder in its four forms: the first byte picks the form, the rest is the
// text. A text it accepts is the one canonical encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using zorvik::base64::Form;
  constexpr Form kForms[] = {Form::standard, Form::standard_unpadded, Form::url, Form::url_unpadded};
  const Form form = kForms[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = zorvik::base64::decode(text, form);
  if (decoded && zorvik::base64::encode(*decoded, form) != text) std::abort();
  return 0;
}
