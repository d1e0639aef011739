// One running instance per user: a lock file and a Unix-domain socket in the data folder, both
// owner-only. A second start hands its message to the running instance through the socket.
// Used by the desktop application's start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace zorvik::platform {

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";
// A hand-over message is small (the second start's arguments); more is refused.
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

// The running instance's end: holds the lock for the life of the process and listens.
class InstanceServer {
 public:
  InstanceServer(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  InstanceServer(InstanceServer&& other) noexcept;
  InstanceServer& operator=(InstanceServer&&) = delete;
  InstanceServer(const InstanceServer&) = delete;
  ~InstanceServer();

  // Waits for the next hand-over from a process of the same user and acknowledges it; none
  // when stopped. Connections of other users and oversized messages are dropped.
  std::optional<std::string> next_message(std::stop_token stop);

 private:
  int lock_fd_;
  int listen_fd_;
};

struct InstanceClaim {
  // Set when this process is the running instance; empty when another one holds the lock.
  std::optional<InstanceServer> server;
};

// Creates `folder` owner-only when missing, refuses a folder that is a link or belongs to
// someone else, then takes the instance lock or finds it held.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder);

// Sends `message` to the running instance and waits for its acknowledgement. The running one
// may still be starting, so connecting is retried until `patience` has passed.
Result<void> hand_over_to_running_instance(const std::filesystem::path& folder, const std::string& message,
                                           std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace zorvik::platform
