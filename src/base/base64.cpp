#include "base/base64.h"

#include <sodium.h>

#include "base/crypto.h"

namespace zorvik::base64 {

namespace {
constexpr std::string_view kInvalid = "invalid base64 text";

int variant(Form form) {
  switch (form) {
    case Form::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Form::standard_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Form::url:
      return sodium_base64_VARIANT_URLSAFE;
    case Form::url_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}
bool padded(Form form) { return form == Form::standard || form == Form::url; }

// Only the form's own characters reach the decoder: some libsodium releases read every byte
// from 0x80 up as "/" and decode text that is not base64 at all.
bool in_alphabet(std::string_view text, Form form) {
  const bool url = form == Form::url || form == Form::url_unpadded;
  const char c62 = url ? '-' : '+';
  const char c63 = url ? '_' : '/';
  for (const char c : text) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != c62 && c != c63 && !(c == '=' && padded(form))) return false;
  }
  return true;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Form form) {
  ensure_crypto_ready();
  const int v = variant(form);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  if (bytes.empty()) return "";
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the encoder's terminating zero
  return out;
}

std::string encode(std::string_view bytes, Form form) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, Form form) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  if (!in_alphabet(text, form)) return fail(tool_error_parse(kInvalid));
  ensure_crypto_ready();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No ignore set and no end pointer: every character must belong to the encoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr, variant(form)) !=
      0) {
    // What was decoded before the bad character may be part of a key.
    sodium_memzero(out.data(), out.size());
    return fail(tool_error_parse(kInvalid));
  }
  out.resize(length);
  return out;
}

}  // namespace zorvik::base64
