// The ICU functions this program calls, defined here under ICU's own (versioned) names and
// forwarded to the library, which is opened the first time any of them is called: a command
// that never needs character properties, case mapping or IDNA never maps ICU and its data.
// Every other file calls ICU as declared in its headers. A function not listed here fails the
// link, since the program links no ICU library.
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include "base/library_functions.h"

namespace {

constexpr const char* kIcuCommon = "libicuuc.so." U_ICU_VERSION_SHORT;

template <typename Function>
Function* icu_function(const char* name) {
  return reinterpret_cast<Function*>(zorvik::library_function(kIcuCommon, name));
}

}  // namespace

// ICU's headers rename each function with the library's version (u_charType_72); the name is
// taken after that renaming.
#define ZORVIK_ICU_NAME_TEXT(name) #name
#define ZORVIK_ICU_NAME(name) ZORVIK_ICU_NAME_TEXT(name)
// The library's own function, looked up once.
#define ZORVIK_ICU_REAL(name) static auto* const real = icu_function<decltype(::name)>(ZORVIK_ICU_NAME(name))

U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) {
  ZORVIK_ICU_REAL(u_charType);
  return real(c);
}

U_CAPI UBool U_EXPORT2 u_isUWhiteSpace(UChar32 c) {
  ZORVIK_ICU_REAL(u_isUWhiteSpace);
  return real(c);
}

U_CAPI UBool U_EXPORT2 u_isUAlphabetic(UChar32 c) {
  ZORVIK_ICU_REAL(u_isUAlphabetic);
  return real(c);
}

U_CAPI UBool U_EXPORT2 u_hasBinaryProperty(UChar32 c, UProperty which) {
  ZORVIK_ICU_REAL(u_hasBinaryProperty);
  return real(c, which);
}

U_CAPI UChar32 U_EXPORT2 u_tolower(UChar32 c) {
  ZORVIK_ICU_REAL(u_tolower);
  return real(c);
}

U_CAPI UChar32 U_EXPORT2 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c, UBool strict) {
  ZORVIK_ICU_REAL(utf8_prevCharSafeBody);
  return real(s, start, pi, c, strict);
}

U_CAPI UChar* U_EXPORT2 u_strFromUTF8WithSub(UChar* dest, int32_t capacity, int32_t* length, const char* src,
                                             int32_t src_length, UChar32 sub, int32_t* substitutions,
                                             UErrorCode* status) {
  ZORVIK_ICU_REAL(u_strFromUTF8WithSub);
  return real(dest, capacity, length, src, src_length, sub, substitutions, status);
}

U_CAPI int32_t U_EXPORT2 u_strToLower(UChar* dest, int32_t capacity, const UChar* src, int32_t src_length,
                                      const char* locale, UErrorCode* status) {
  ZORVIK_ICU_REAL(u_strToLower);
  return real(dest, capacity, src, src_length, locale, status);
}

U_CAPI char* U_EXPORT2 u_strToUTF8(char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length,
                                   UErrorCode* status) {
  ZORVIK_ICU_REAL(u_strToUTF8);
  return real(dest, capacity, length, src, src_length, status);
}

U_CAPI UIDNA* U_EXPORT2 uidna_openUTS46(uint32_t options, UErrorCode* status) {
  ZORVIK_ICU_REAL(uidna_openUTS46);
  return real(options, status);
}

U_CAPI void U_EXPORT2 uidna_close(UIDNA* idna) {
  ZORVIK_ICU_REAL(uidna_close);
  real(idna);
}

U_CAPI int32_t U_EXPORT2 uidna_nameToASCII_UTF8(const UIDNA* idna, const char* name, int32_t length, char* dest,
                                                int32_t capacity, UIDNAInfo* info, UErrorCode* status) {
  ZORVIK_ICU_REAL(uidna_nameToASCII_UTF8);
  return real(idna, name, length, dest, capacity, info, status);
}

#undef ZORVIK_ICU_REAL
#undef ZORVIK_ICU_NAME
#undef ZORVIK_ICU_NAME_TEXT
