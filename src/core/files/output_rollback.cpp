/*
 * Undoes a tool's effect by opening the record its output names, then restoring it, with one scope
 * and one set of locations for both.
 */
#include "core/files/output_rollback.h"

#include <string>

#include "core/files/restore.h"
#include "core/files/rollback_reference.h"

namespace zorvik::files {

Result<void> roll_back_output(const Json& output, const toolkit::RollbackScopeEnvelope& scope) {
  // Success can also mean nothing was undone: a non-object output, or a missing or non-string
  // reference, is no error.
  if (!output.is_object()) return {};
  const auto reference = output.find("rollbackReference");
  if (reference == output.end() || !reference->is_string()) return {};
  // Worked out once for the opening and the restore.
  const auto locations = foundation::SensitiveLocations::current();
  auto opened = ZORVIK_TRY(open_rollback_reference(reference->get_ref<const std::string&>(), scope, &locations));
  // Reached only once the record has opened; the restore's value is dropped, so callers see just
  // success or its error.
  auto restored = ZORVIK_TRY(restore_rollback_locked(opened, scope, &locations));
  return {};
}

}  // namespace zorvik::files
