// The account credential after validation (tenant id and bearer token) and the validation
// itself. Read by the credential store and by the owner authority's credential checks.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::foundation {

struct NativeCredential {
  std::string tenant;   // trimmed, 1 to 200 bytes
  SecretString bearer;  // trimmed, 16 to 1,024 bytes; wiped when released
};

// {"credential_invalid", ...} naming the first rule broken; keeps no state.
Result<NativeCredential> validate_native_credential(std::string_view tenant, std::string_view secret);

// {"credential_invalid", message}: a stored or typed credential that breaks a rule.
Error credential_invalid(std::string_view message);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control_scalar(char32_t scalar);

}  // namespace zorvik::foundation
