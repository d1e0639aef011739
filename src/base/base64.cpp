#include "base/base64.h"

#include <sodium.h>

#include "base/crypto.h"

namespace zorvik::base64 {

namespace {
int variant(Form form) {
  switch (form) {
    case Form::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Form::standard_unpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Form::url: return sodium_base64_VARIANT_URLSAFE;
    case Form::url_unpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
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
  ensure_crypto_ready();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No ignore set and no end pointer: every character must belong to the encoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, variant(form)) != 0) {
    // What was decoded before the bad character may be part of a key.
    sodium_memzero(out.data(), out.size());
    return fail(make_parse_error("invalid base64 text"));
  }
  out.resize(length);
  return out;
}

}  // namespace zorvik::base64
