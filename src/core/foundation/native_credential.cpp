/*
 * Checks a tenant and token pair and returns trimmed copies, so surrounding white space is
 * forgiven while a bad shape inside is an error.
 */
#include "core/foundation/native_credential.h"

#include "base/unicode.h"

namespace zorvik::foundation {

namespace {

bool has_scalar(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (test(unicode::next_scalar(text, pos))) return true;
  }
  return false;
}

}  // namespace

Error credential_invalid(std::string_view message) { return tool_error_new("credential_invalid", message); }

bool is_control_scalar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Result<NativeCredential> validate_native_credential(std::string_view tenant, std::string_view secret) {
  const std::string_view trimmed_tenant = unicode::trim_white_space(tenant);
  if (trimmed_tenant.empty() || trimmed_tenant.size() > 200 || has_scalar(trimmed_tenant, is_control_scalar)) {
    return fail(credential_invalid("native credential tenant has an invalid shape"));
  }
  // Checked before the token is trimmed and scanned, since both steps decode it as UTF-8.
  if (!unicode::is_valid_utf8(secret)) return fail(credential_invalid("native credential bearer is not UTF-8"));
  const std::string_view bearer = unicode::trim_white_space(secret);
  // Trimming took the ends, so white space found now lies inside the token. The sizes are bytes
  // after trimming: 15 characters padded with spaces to 20 are still too short.
  if (bearer.size() < 16 || bearer.size() > 1024 || has_scalar(bearer, unicode::is_white_space)) {
    return fail(credential_invalid("native credential bearer has an invalid shape"));
  }
  SecretString copy;
  // Reserving first gives the copy its final buffer, so the assignment does not reallocate once it
  // holds token bytes.
  copy.mutable_value().reserve(bearer.size());
  copy.mutable_value().assign(bearer);
  return NativeCredential{std::string(trimmed_tenant), std::move(copy)};
}

}  // namespace zorvik::foundation
