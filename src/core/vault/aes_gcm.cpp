/*
 * Seals and opens byte strings with AES-256-GCM through libcrypto functions that are looked up at
 * run time. Both directions take the same route: check the lengths, make a context, run the calls
 * in one short-circuit chain, and on failure put an error text together. The caller supplies an
 * output buffer of exactly the input's size. Between calls the code itself keeps only the function
 * table.
 */
#include "core/vault/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/on_demand_library.h"

namespace zorvik::vault {

namespace {

// The libcrypto calls, looked up on first use under their own names.
struct Libcrypto {
// decltype takes each pointer's type from the OpenSSL header without a link-time reference to the
// function. The `::` is needed because the member has the same name as the global function.
#define ZORVIK_LIBCRYPTO_FUNCTION(name) \
  decltype(&::name) name =              \
      reinterpret_cast<decltype(&::name)>(platform::on_demand_function(ZORVIK_LIBCRYPTO_SONAME, #name))
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_new);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_free);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_CIPHER_CTX_ctrl);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_aes_256_gcm);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_EncryptInit_ex);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_EncryptUpdate);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_EncryptFinal_ex);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_DecryptInit_ex);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_DecryptUpdate);
  ZORVIK_LIBCRYPTO_FUNCTION(EVP_DecryptFinal_ex);
  ZORVIK_LIBCRYPTO_FUNCTION(ERR_get_error);
  ZORVIK_LIBCRYPTO_FUNCTION(ERR_clear_error);
  ZORVIK_LIBCRYPTO_FUNCTION(ERR_error_string_n);
#undef ZORVIK_LIBCRYPTO_FUNCTION
};

// The static is built once, on the first call; threads that arrive meanwhile wait for it.
const Libcrypto& lib() {
  static const Libcrypto table;
  return table;
}

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { lib().EVP_CIPHER_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The cipher's own text of its last error, or the fallback when it recorded none.
std::string error_text(const char* fallback) {
  const unsigned long code = lib().ERR_get_error();
  lib().ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  lib().ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// The EVP calls take lengths as int, and a larger size would not survive the casts made for them.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// The caller must never use a nonce twice with one key, as GCM loses its protection then. The
// cipher text and tag are usable only when the answer is true.
bool aes256gcm_seal(const AesKey& key, GcmNonce nonce, std::span<const std::uint8_t> plain,
                    std::span<std::uint8_t> cipher, GcmTag& tag, std::string& error) {
  const Libcrypto& c = lib();
  if (!fits_int(plain.size()) || cipher.size() != plain.size()) {
    error = "the text is longer than the cipher accepts";
    return false;
  }
  Context ctx(c.EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then do key and
  // nonce go in. The tag can be read only after the final call. A null context or a failed step
  // ends the chain.
  const bool ok =
      ctx && c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      c.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      c.EVP_EncryptUpdate(ctx.get(), cipher.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
      c.EVP_EncryptFinal_ex(ctx.get(), cipher.data() + written, &final_written) == 1 &&
      static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) == plain.size() &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  if (!ok) error = error_text("the cipher refused the text");
  return ok;
}

bool aes256gcm_open(const AesKey& key, GcmNonce nonce, std::span<const std::uint8_t> cipher, const GcmTag& tag,
                    std::span<std::uint8_t> plain, std::string& error) {
  const Libcrypto& c = lib();
  if (!fits_int(cipher.size()) || plain.size() != cipher.size()) {
    error = "the envelope is longer than the cipher accepts";
    return false;
  }
  // The cipher takes the expected tag through a pointer it does not promise to leave alone.
  GcmTag expected = tag;
  Context ctx(c.EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The expected tag has to be set before the final call, which makes the comparison and fails on
  // a mismatch.
  const bool ok =
      ctx && c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      c.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      c.EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) == 1 &&
      c.EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) {
    error = error_text("the authentication tag does not verify");
    // Decryption writes to `plain` before the tag is checked, so text that did not verify is wiped
    // before the caller gets the buffer back.
    secure_wipe(plain);
  }
  return ok;
}

}  // namespace zorvik::vault
