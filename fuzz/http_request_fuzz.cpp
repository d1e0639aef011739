// The loopback endpoint's request reader and router: the bytes arrive on a real socket, as a
// peer would send them, and are read under the endpoint's limits, routed and answered.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ipc/local_ipc_request.h"
#include "core/ipc/local_ipc_routes.h"

namespace {

namespace ipc = zorvik::ipc;

// The token of the seed requests that reach the routes behind it.
const std::string kToken(64, 'a');

class NullShell final : public ipc::IpcShell {
 public:
  void summon_overlay() override {}
  void hide_overlay() override {}
  bool emit_app_event(std::string_view, const zorvik::Json&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything a request may hold fits in the socket's buffer, so one thread can play both ends.
  if (size > 100000) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  const int buffer = 1 << 20;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(ends[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // the rest does not fit: the peer sent less
    sent += static_cast<std::size_t>(n);
  }
  shutdown(ends[0], SHUT_WR);

  ipc::ConnectionReader reader(zorvik::platform::Socket(ends[1]),
                               std::chrono::steady_clock::now() + std::chrono::seconds(2));
  NullShell shell;
  auto head = ipc::read_local_ipc_head(reader);
  if (head) {
    auto body = ipc::read_local_ipc_body(reader, static_cast<std::size_t>(head->content_length.value_or(0)));
    if (body) {
      const ipc::LocalIpcResponse response =
          ipc::route_local_ipc_request(head->method, head->path, *body, head->token, kToken, shell);
      if (ipc::format_local_ipc_response(response).size() < response.body.size()) std::abort();
    }
  }
  close(ends[0]);
  return 0;
}
