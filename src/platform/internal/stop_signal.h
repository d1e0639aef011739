// An eventfd that becomes readable when a stop token is triggered, so that a poll() can watch
// the token together with its descriptors. Shared by the process runners and the sockets.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/internal/descriptor.h"

namespace zorvik::platform::internal {

class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop)
      : fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, callback_(std::move(stop), [this] {
          const std::uint64_t one = 1;
          if (fd_.value >= 0) (void)!::write(fd_.value, &one, sizeof one);
        }) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_.value; }

 private:
  struct OwnedFd {
    int value;
    ~OwnedFd() { close_fd(value); }
  };
  // Declared before the callback, so the callback is unregistered before the descriptor closes.
  OwnedFd fd_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace zorvik::platform::internal
