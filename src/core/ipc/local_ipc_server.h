// The loopback endpoint's listener and connection handling: one request per connection, each
// connection on a thread of its own, at most a fixed number at a time.
// Started by the endpoint publication at application start; tests start it directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "base/crypto.h"
#include "core/ipc/ipc_shell.h"
#include "core/ipc/local_ipc_error.h"
#include "core/ipc/local_ipc_routes.h"
#include "platform/loopback_socket.h"

namespace zorvik::ipc {

inline constexpr int kListenBacklog = 128;

struct ListenerOptions {
  // Each blocking read or write of a connection waits at most this long.
  std::chrono::milliseconds io_timeout{5000};
  // The whole head and body of a request must arrive within this long of the accept, so a
  // peer that trickles bytes cannot hold its connection for hours.
  std::chrono::milliseconds request_deadline{5000};
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // The longest pause after failed accepts; the pause doubles from a few milliseconds.
  std::chrono::milliseconds max_accept_backoff{1000};
};

using SharedToken = std::shared_ptr<const SecretString>;
using SharedShell = std::shared_ptr<IpcShell>;

// Serves the connection's one request and closes it; failures are logged as handler errors.
// The request must have arrived by `options.request_deadline` after the call.
void handle_local_ipc_connection(platform::Socket connection, const SharedToken& token, const SharedShell& shell,
                                 const ListenerOptions& options = {});

// Writes the whole answer to the connection.
Result<void> write_local_ipc_response(platform::Socket& connection, LocalIpcResponse response);

// Accepts and serves connections until `stop` is requested (in the application: never), then
// waits for the connections still being served. Only connections of this process's own user
// are served: any other is closed as soon as it is accepted, before it takes a place among the
// connections served at once.
void run_local_ipc_listener(platform::TcpListener listener, SharedToken token, SharedShell shell, std::stop_token stop,
                            ListenerOptions options = {});

}  // namespace zorvik::ipc
