// Opening the loopback endpoint at application start: the listening socket, a fresh token,
// the owner-only endpoint file with its read-back check, and the listener thread.
// Called once by the start-up sequence; the shell keeps the returned endpoint for the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "core/ipc/local_ipc_server.h"

namespace zorvik::ipc {

// The endpoint being served. Dropping it stops the listener, so the application keeps it
// until the process ends.
struct LocalIpcEndpoint {
  std::uint16_t port = 0;
  SharedToken token;
  std::jthread listener;
};

struct PublishOptions {
  ListenerOptions listener;
  // Runs right after the file has been moved into place, before it is read back; lets tests
  // play a writer that replaces the file in between.
  std::function<void(const std::filesystem::path&)> after_move;
};

// Writes `cli-endpoint.json` for this port and token through an owner-only temporary file and
// checks that it reads back to the same record. No temporary file is left on any path.
Result<void> publish_local_ipc_endpoint(std::uint16_t port, const SecretString& token,
                                        const PublishOptions& options = {});

// Binds 127.0.0.1, publishes the file and starts the listener thread "zorvik-local-ipc".
// Logs "[local-ipc] listening on 127.0.0.1:<port>" or "[local-ipc] failed to start: <error>";
// the token is never logged. On failure nothing listens and the start-up goes on without it.
Result<LocalIpcEndpoint> start_local_ipc_endpoint(SharedShell shell, const PublishOptions& options = {});

// At a normal end: removes `cli-endpoint.json` when it still names this endpoint (its port and
// token), so that no later command-line send is pointed at a port this process gave up. A file
// that names another endpoint, or that does not read, is left alone.
Result<void> withdraw_local_ipc_endpoint(const LocalIpcEndpoint& endpoint);

}  // namespace zorvik::ipc
