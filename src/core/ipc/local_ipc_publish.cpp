/*
 * Brings the loopback endpoint up and takes its file down again. Starting binds the socket first,
 * because the file has to name the port, then makes a token, publishes both, and only then starts
 * the listener thread with that same token. Publishing examines the folder and a file already in
 * place before replacing it, then reads the result back. Withdrawing compares the file with the
 * endpoint being closed before removing it.
 */
#include "core/ipc/local_ipc_publish.h"

#include <memory>

#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"
#include "platform/path_entries.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::ipc {

namespace {

constexpr std::string_view kListenerThreadName = "zorvik-local-ipc";

// The data folder: created (one level) when missing, and never a link.
Result<void> ensure_endpoint_folder(const std::filesystem::path& folder) {
  auto facts = platform::describe_path(folder, false);
  if (!facts) {
    if (facts.error() != std::errc::no_such_file_or_directory) return fail(platform::io_failure(facts.error()));
    auto made = platform::make_directory(folder);
    // Another process may create the folder between the look and this call, so "already exists" is
    // no failure; the check below judges whatever is there now.
    if (!made && made.error() != std::errc::file_exists) return fail(platform::io_failure(made.error()));
  }
  return check_endpoint_dir_is_real(folder);
}

// A file already at the final name must be one of ours; anything else is left untouched.
Result<void> check_existing_endpoint_file(const std::filesystem::path& path) {
  auto facts = platform::describe_path(path, false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return {};
    return fail(platform::io_failure(facts.error()));
  }
  using Kind = platform::DescriptorFacts::Kind;
  if (facts->kind == Kind::directory || facts->kind == Kind::symlink)
    return io_fail("permission_denied", "local IPC endpoint state must be a regular non-symlink file");
  // Only whether the handle opens matters; it is dropped at once, and a refusal stops the
  // publication before the file is replaced.
  if (!platform::open_identity_handle(path))
    return io_fail("permission_denied", "existing local IPC endpoint state failed ACL validation");
  return {};
}

}  // namespace

Result<void> publish_local_ipc_endpoint(std::uint16_t port, const SecretString& token, const PublishOptions& options) {
  EndpointState state{port, SecretString(token.view())};
  // The format is checked before the disk is touched, so a malformed token or port 0 leaves an
  // earlier file as it was.
  ZORVIK_TRY(check_ipc_token_format(state));
  const SecretString bytes = serialize_endpoint_state(state);

  auto path = ZORVIK_TRY(local_ipc_endpoint_path());
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return io_fail("invalid_input", "local IPC endpoint state has no parent directory");
  ZORVIK_TRY(ensure_endpoint_folder(folder));
  ZORVIK_TRY(check_existing_endpoint_file(path));

  if (auto written = foundation::replace(path, bytes.view()); !written) {
    if (written.error().code == foundation::kCreateFailed)
      return io_fail("permission_denied", "could not create protected local IPC endpoint state");
    return io_fail("other", written.error().message);
  }
  if (options.after_move) options.after_move(path);

  // Reading back goes through the strict reader, so a file swapped in after the move fails here,
  // either in the reader or by naming another port or token.
  auto read_back = ZORVIK_TRY(read_local_ipc_endpoint(path));
  if (read_back.port != port || !verify_local_ipc_token(token.view(), read_back.token.view()))
    return io_fail("invalid_data", "published local IPC endpoint state did not verify");
  return {};
}

Result<LocalIpcEndpoint> start_local_ipc_endpoint(SharedShell shell, const PublishOptions& options) {
  // The steps run inside a lambda so that a failure at any of them comes out at one place and is
  // logged once below.
  auto started = [&]() -> Result<LocalIpcEndpoint> {
    auto listener = platform::TcpListener::bind_loopback(kListenBacklog);
    if (!listener) return fail(platform::io_failure(listener.error()));
    const std::uint16_t port = listener->port();
    // 32 random bytes make the 64 hexadecimal digits that the format check demands. The token is
    // shared because both the thread and the returned endpoint hold it.
    auto token = std::make_shared<const SecretString>(random_hex(32));
    ZORVIK_TRY(publish_local_ipc_endpoint(port, *token, options));

    log_local_ipc("listening on 127.0.0.1:" + std::to_string(port));
    // The thread body must be copyable; the socket travels in a shared holder.
    auto held = std::make_shared<platform::TcpListener>(std::move(*listener));
    auto thread = platform::start_named_thread(
        std::string(kListenerThreadName),
        [held, token, shell = std::move(shell), listener_options = options.listener](std::stop_token stop) {
          run_local_ipc_listener(std::move(*held), token, shell, stop, listener_options);
        });
    if (!thread) return io_fail("other", "could not start the local IPC listener thread");
    return LocalIpcEndpoint{port, token, std::move(*thread)};
  }();
  if (!started) log_local_ipc("failed to start: " + started.error().message);
  return started;
}

Result<void> withdraw_local_ipc_endpoint(const LocalIpcEndpoint& endpoint) {
  // An endpoint without a token was not started, so there is no file of its own to look for.
  if (!endpoint.token) return {};
  auto path = ZORVIK_TRY(local_ipc_endpoint_path());
  auto published = ZORVIK_TRY(read_local_ipc_endpoint(path));
  // Another instance may have published since; its file stays, and that counts as success.
  if (published.port != endpoint.port || !verify_local_ipc_token(endpoint.token->view(), published.token.view()))
    return {};
  if (auto removed = platform::remove_file(path); !removed && removed.error() != std::errc::no_such_file_or_directory)
    return fail(platform::io_failure(removed.error()));
  return {};
}

}  // namespace zorvik::ipc
