// The emergency stop is process-wide, and the tests of a suite may share a process: a test that
// may leave the stop engaged, or its release blocked, puts it back as it ends.
#pragma once

#include "core/foundation/input_halt.h"

namespace zorvik::test {

// Clears a blocked release by hand, as only a new process would, then releases the stop and
// closes any approval prompt left open.
inline void clear_input_halt() {
  foundation::input_halt_state().release_blocked.store(false);
  foundation::input_halt_release(nullptr);
  foundation::test_seams::close_all_approval_prompts();
}

}  // namespace zorvik::test
