#include "core/ipc/local_ipc_server.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <string>
#include <system_error>
#include <thread>

#include "platform/runtime.h"
#include "platform/socket_owner.h"

namespace zorvik::ipc {

namespace {

constexpr std::chrono::milliseconds kAcceptPoll{200};
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};

void log_handler_error(std::string_view message) {
  log_local_ipc(std::string("handler error: ") + std::string(message));
}

struct Connection {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Joins the threads of connections that have ended.
void reap(std::list<Connection>& connections) {
  connections.remove_if([](Connection& c) { return c.done->load(); });
}

// Refused connections, reported at most once in a while: another user can open them as fast
// as the listener closes them.
class RefusalLog {
 public:
  void note(const std::string& what) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_once_ && now - last_report_ < kReportEvery) return;
    std::string line = "refused " + what;
    if (unreported_ > 1) line += " (" + std::to_string(unreported_) + " refused since the last report)";
    log_local_ipc(line);
    reported_once_ = true;
    last_report_ = now;
    unreported_ = 0;
  }

 private:
  static constexpr auto kReportEvery = std::chrono::seconds(10);
  bool reported_once_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  std::uint64_t unreported_ = 0;
};

// The endpoint serves its own user only; the kernel names the owner of the connecting socket.
bool from_own_user(const platform::Socket& connection, RefusalLog& refusals) {
  auto owner = platform::loopback_peer_owner(connection);
  if (!owner) {
    refusals.note("a connection whose owner could not be found: " + platform::io_error_text(owner.error()));
    return false;
  }
  if (*owner != platform::effective_user_id()) {
    refusals.note("a connection of another user (uid " + std::to_string(*owner) + ")");
    return false;
  }
  return true;
}

}  // namespace

Result<void> write_local_ipc_response(platform::Socket& connection, LocalIpcResponse response) {
  if (auto error = connection.write_all(format_local_ipc_response(response))) return fail(platform::io_failure(error));
  return {};
}

void handle_local_ipc_connection(platform::Socket connection, const SharedToken& token, const SharedShell& shell,
                                 const ListenerOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.request_deadline;
  if (auto error = connection.set_receive_timeout(options.io_timeout))
    return log_handler_error(platform::io_error_text(error));
  if (auto error = connection.set_send_timeout(options.io_timeout))
    return log_handler_error(platform::io_error_text(error));
  auto reading = connection.duplicate();
  if (!reading) return log_handler_error(platform::io_error_text(reading.error()));
  ConnectionReader reader(std::move(*reading), deadline);

  auto head = read_local_ipc_head(reader);
  if (!head) {
    if (!head.error().answer_bad_request) return log_handler_error(head.error().error.message);
    if (auto written = write_local_ipc_response(connection, bad_request_response()); !written)
      log_handler_error(written.error().message);
    return;
  }
  if (local_ipc_path_requires_token(head->path) && !(head->token.state == PresentedToken::State::token &&
                                                     verify_local_ipc_token(token->view(), head->token.text.view()))) {
    if (auto written = write_local_ipc_response(connection, unauthorized_response()); !written)
      log_handler_error(written.error().message);
    return;
  }
  auto body = read_local_ipc_body(reader, static_cast<std::size_t>(head->content_length.value_or(0)));
  if (!body) return log_handler_error(body.error().message);

  LocalIpcResponse response =
      route_local_ipc_request(head->method, head->path, *body, head->token, token->view(), *shell);
  if (auto written = write_local_ipc_response(connection, std::move(response)); !written)
    log_handler_error(written.error().message);
  // Both handles close here; there is never a second request on a connection.
}

void run_local_ipc_listener(platform::TcpListener listener, SharedToken token, SharedShell shell, std::stop_token stop,
                            ListenerOptions options) {
  std::list<Connection> connections;
  RefusalLog refusals;
  auto backoff = std::chrono::milliseconds(0);
  while (!stop.stop_requested()) {
    reap(connections);
    auto accepted = listener.accept(kAcceptPoll);
    if (!accepted) {
      log_local_ipc("accept failed: " + platform::io_error_text(accepted.error()));
      // A failing accept (out of descriptors, for one) would fail again at once: pause first.
      backoff = std::min(std::max(backoff * 2, kFirstAcceptBackoff), options.max_accept_backoff);
      platform::sleep_for(backoff, stop);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!*accepted) continue;
    platform::Socket connection = std::move(**accepted);
    if (!from_own_user(connection, refusals)) continue;  // closed before it counts against the cap
    reap(connections);
    if (connections.size() >= options.max_connections) continue;  // closed unanswered

    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::jthread thread([connection = std::move(connection), token, shell, options, done]() mutable {
        handle_local_ipc_connection(std::move(connection), token, shell, options);
        done->store(true);
      });
      connections.push_back(Connection{std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
      // The connection went down with the lambda that could not run; the listener goes on.
      log_handler_error(std::string("could not start a connection thread: ") + e.what());
    }
  }
  // Leaving the scope joins the connection threads; each ends within its read and write limits.
}

}  // namespace zorvik::ipc
