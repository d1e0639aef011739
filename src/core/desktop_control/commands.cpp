/*
 * Answers the status command with the backend selected at the moment of the call, ignoring the
 * request.
 */
#include "core/desktop_control/commands.h"

#include "core/desktop_control/input_backend.h"

namespace zorvik::desktop_control {

foundation::CommandOutcome input_backend_status_body(const foundation::CommandRequest&) {
  return input_backend_status_json(select_input_backend());
}

}  // namespace zorvik::desktop_control
