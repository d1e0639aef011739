/*
 * Turns a public-key text into a key and checks a four-line signature text against such a key.
 * Both paths go through one decoder that demands an exact byte count, so the fixed offsets used
 * afterwards stay inside the record. Verification looks at the shape, the algorithm and the key id
 * first, then at the signature over the message, and last at the second signature, which covers
 * the trusted comment.
 */
#include "core/updates/minisign.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/device_identity.h"

namespace zorvik::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is a few hundred bytes; a trusted comment longer than this is no release's.
constexpr std::size_t kMaxSignatureText = 8192;

// The prefix puts the word `signature` into key errors too: a bad key reads `signature key: ...`.
Error bad(std::string_view why) { return tool_error_with_message(kSignatureInvalid, "signature " + std::string(why)); }

// The exact size is what lets callers index the result without further checks. A text that decodes
// to 41 bytes where 42 are due fails just like one that is not base64.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size, std::string_view what) {
  auto bytes = base64::decode(text, base64::Form::standard);
  if (!bytes || bytes->size() != size) return fail(bad(std::string(what) + " is not valid base64 of its length"));
  return std::move(*bytes);
}

}  // namespace

Result<ReleaseKey> read_public_key_text(std::string_view text) {
  const auto lines = unicode::lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(bad("key: not a two-line public key text"));
  // Of the 42 bytes, 0 and 1 name the algorithm, 2 to 9 hold the key id and 10 to 41 the key.
  const auto record = ZORVIK_TRY(decode_exact(lines[1], 42, "key: the key record"));
  if (record[0] != 'E' || record[1] != 'd') return fail(bad("key: the key is not an Ed25519 key"));
  ReleaseKey key;
  std::copy_n(record.begin() + 2, 8, key.key_id.begin());
  std::copy_n(record.begin() + 10, 32, key.public_key.begin());
  if (!foundation::ed25519_key_is_curve_point(key.public_key)) return fail(bad("key: not a point of the curve"));
  return key;
}

Result<ReleaseKey> read_built_in_key(std::string_view base64_text) {
  auto text = base64::decode(base64_text, base64::Form::standard);
  if (!text) return fail(bad("key: the built-in key is not base64"));
  return read_public_key_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<void> verify_signature(const ReleaseKey& key, std::string_view message, std::string_view signature_text) {
  if (signature_text.size() > kMaxSignatureText) return fail(bad("is too long"));
  const auto lines = unicode::lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(bad("is not a four-line signature text"));
  // 74 bytes are two for the algorithm, eight for the key id and 64 for the signature, which
  // therefore starts at byte 10.
  const auto record = ZORVIK_TRY(decode_exact(lines[1], 74, "record"));
  const auto global = ZORVIK_TRY(decode_exact(lines[3], 64, "global signature"));
  const bool prehashed = record[0] == 'E' && record[1] == 'D';
  const bool legacy = record[0] == 'E' && record[1] == 'd';
  if (!prehashed && !legacy) return fail(bad("algorithm is neither ED nor Ed"));
  if (!std::equal(key.key_id.begin(), key.key_id.end(), record.begin() + 2))
    return fail(bad("was made with another key (key id mismatch)"));

  const std::span<const std::uint8_t, 64> signature(record.data() + 10, 64);
  bool verified = false;
  if (prehashed) {
    // The raw 64 bytes of the digest, not a hexadecimal text of it, take the message's place.
    const auto digest = blake2b_512(message);
    verified = foundation::ed25519_verify_strict(
        key.public_key, signature, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    verified = foundation::ed25519_verify_strict(key.public_key, signature, message);
  }
  if (!verified) return fail(bad("does not verify over the manifest"));

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The 64 raw signature bytes come first, then the comment without its prefix. This ties the
  // comment to this one signature, so it cannot be moved to another.
  std::string signed_comment(reinterpret_cast<const char*>(signature.data()), signature.size());
  signed_comment.append(trusted);
  if (!foundation::ed25519_verify_strict(key.public_key, std::span<const std::uint8_t, 64>(global.data(), 64),
                                         signed_comment))
    return fail(bad("does not verify over the trusted comment"));
  return {};
}

}  // namespace zorvik::updates
