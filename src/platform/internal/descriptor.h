// Closing a descriptor the caller owns, shared by the process runners.
#pragma once

#include <unistd.h>

namespace zorvik::platform::internal {

// Closes the descriptor when it is open and marks it closed, so a second call does nothing.
// Async-signal-safe: the runners call it in forked children too.
inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace zorvik::platform::internal
