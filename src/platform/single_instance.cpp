#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "platform/file_handle.h"

namespace zorvik::platform {

namespace {

Error io_error(const std::string& context, int err) {
  return tool_error_io(context, std::error_code(err, std::generic_category()));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / kInstanceSocketName).string();
  if (path.size() >= sizeof(addr.sun_path))
    return fail(tool_error_io_text("the data folder's path is too long for the instance socket"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("create the data folder", errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(io_error("inspect the data folder", errno));
  if (!S_ISDIR(st.st_mode)) return fail(tool_error_refused("the data folder must be a real folder, not a link"));
  if (st.st_uid != ::geteuid()) return fail(tool_error_refused("the data folder belongs to another user"));
  return {};
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its sending side; none on error, timeout or oversize.
std::optional<std::string> read_to_end(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxInstanceMessage) return std::nullopt;
  }
}

}  // namespace

InstanceServer::InstanceServer(InstanceServer&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceServer::~InstanceServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) {
    // Given up before the close, so that a program another thread is starting cannot keep it.
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
}

std::optional<std::string> InstanceServer::next_message(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    FileHandle conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd() < 0) continue;
    if (!peer_is_same_user(conn.fd())) continue;
    auto message = read_to_end(conn.fd(), 5000);
    if (!message) continue;
    static constexpr char kAck[] = "ok\n";
    (void)write_all(conn.fd(), kAck, sizeof kAck - 1);
    return message;
  }
  return std::nullopt;
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder) {
  ZORVIK_TRY(ensure_private_folder(folder));
  const auto lock_path = folder / kInstanceLockName;
  FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd() < 0) return fail(io_error("open the instance lock", errno));
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InstanceClaim{};
    return fail(io_error("take the instance lock", errno));
  }
  lock.note_locked();
  auto addr = ZORVIK_TRY(socket_address(folder));
  // Holding the lock, any socket file left behind is stale.
  ::unlink(addr.sun_path);
  FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return fail(io_error("create the instance socket", errno));
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return fail(io_error("bind the instance socket", bind_errno));
  if (::listen(sock.fd(), 16) != 0) return fail(io_error("listen on the instance socket", errno));
  InstanceClaim claim;
  claim.server.emplace(lock.release(), sock.release());
  return claim;
}

Result<void> hand_over_to_running_instance(const std::filesystem::path& folder, const std::string& message,
                                           std::chrono::milliseconds patience) {
  auto addr = ZORVIK_TRY(socket_address(folder));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int last_errno = 0;
  while (true) {
    FileHandle sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) return fail(io_error("create a socket", errno));
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (!peer_is_same_user(sock.fd()))
        return fail(tool_error_refused("the running instance belongs to another user"));
      if (!write_all(sock.fd(), message.data(), message.size()) || ::shutdown(sock.fd(), SHUT_WR) != 0)
        return fail(io_error("send to the running instance", errno));
      auto ack = read_to_end(sock.fd(), 10000);
      if (!ack || *ack != "ok\n") return fail(tool_error_io_text("the running instance did not acknowledge"));
      return {};
    }
    last_errno = errno;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(io_error("reach the running instance", last_errno));
}

}  // namespace zorvik::platform
