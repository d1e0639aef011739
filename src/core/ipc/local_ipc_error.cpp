/*
 * Passes endpoint log text to the common diagnostic output, tagged `local-ipc`.
 */
#include "core/ipc/local_ipc_error.h"

#include "base/diagnostic.h"

namespace zorvik::ipc {

void log_local_ipc(std::string_view text) { diagnostic_line("local-ipc", text); }

}  // namespace zorvik::ipc
