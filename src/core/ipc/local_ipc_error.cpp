#include "core/ipc/local_ipc_error.h"

#include <cstdio>

namespace zorvik::local_ipc {

void log_local_ipc(std::string_view text) {
  std::string line = "[local-ipc] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorvik::local_ipc
