// The freedesktop Secret Service on the session bus (through libsecret): one item per
// credential target, holding the user name as an attribute. Used by the credential store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::platform {

// One stored credential; the secret's buffer is wiped when the record goes away.
struct StoredCredential {
  std::optional<std::string> user_name;
  std::string secret;

  StoredCredential() = default;
  StoredCredential(StoredCredential&&) noexcept = default;
  StoredCredential& operator=(StoredCredential&&) noexcept = default;
  ~StoredCredential();
};

// Failures are {"secret_service", the service's own text}; when no Secret Service answers, the
// text says so and nothing falls back to another store.

// None when the target holds no item.
Result<std::optional<StoredCredential>> secret_service_read(std::string_view target);
// Creates or replaces the target's item.
Result<void> secret_service_write(std::string_view target, std::string_view user_name, std::string_view secret);
// Removes every item of the target; a target without items is no error.
Result<void> secret_service_delete(std::string_view target);

}  // namespace zorvik::platform
