#include "core/ipc/local_ipc_error.h"

#include "base/diagnostic.h"

namespace zorvik::local_ipc {

void log_local_ipc(std::string_view text) {
  diagnostic_line("local-ipc", text);
}

}  // namespace zorvik::local_ipc
