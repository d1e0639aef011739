// The message body reduction over any bytes: it never faults, a well-formed text never grows
// (every pass drops or shrinks, and a line tag's four or more bytes leave one line feed), and its
// result is always well-formed UTF-8 without surrounding white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "core/channels/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = zorvik::channels::html_to_text(html);
  if (!zorvik::unicode::is_valid_utf8(text)) std::abort();
  if (zorvik::unicode::trim_white_space(text).size() != text.size()) std::abort();
  if (zorvik::unicode::is_valid_utf8(html) && text.size() > html.size()) std::abort();
  return 0;
}
