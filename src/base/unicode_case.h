// Letter case of single scalars over ICU, apart from unicode.h so that the many users of that
// header do not depend on this one.
#pragma once

namespace zorvik::unicode {

// The Uppercase property: capital letters, and the marks and symbols Unicode counts with them.
bool is_upper_case(char32_t scalar);

}  // namespace zorvik::unicode
