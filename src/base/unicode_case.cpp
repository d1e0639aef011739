#include "base/unicode_case.h"

#include <unicode/uchar.h>

namespace zorvik::unicode {

// ASCII is answered here, as ICU's tables would, so that ASCII text does not open ICU.
bool is_upper_case(char32_t scalar) {
  if (scalar < 0x80) return scalar >= 'A' && scalar <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE) != 0;
}

}  // namespace zorvik::unicode
