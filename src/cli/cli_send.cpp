// `--cli-send`: hands a text to the running application through its loopback endpoint and
// prints one confirmation line. Blocking, on the calling thread, with no runtime of its own.
// Nothing is sent unless this user's own socket listens on the recorded port: a port left in a
// stale endpoint file may since have been taken by anyone.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "core/ipc/local_ipc_routes.h"
#include "platform/file_handle.h"
#include "platform/loopback_socket.h"
#include "platform/socket_owner.h"

namespace zorvik::cli {

namespace {

// The whole answer must arrive within this time and fit in this many bytes; the success
// answer is about a hundred.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::string_view kNotRunning = "Is Quillmere running? Start it with `zorvik-studio --demo` first.";

// The request line, the five header lines in their order, an empty line and the body.
SecretString send_request(const std::string& token, std::string_view body) {
  SecretString request;
  std::string& text = request.mutable_value();
  text.reserve(200 + body.size());  // no grown-out copy of the token is left behind
  text += "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Quillmere-IPC-Token: ";
  text += token;
  text += "\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += body;
  return request;
}

// What the endpoint sends until it closes, the deadline passes or the answer outgrows its
// bound (then one byte more than the bound is kept).
std::string read_answer(platform::Socket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::string answer;
  char buffer[1024];
  while (answer.size() <= kMaxAnswerBytes) {
    const std::size_t room = std::min(sizeof buffer, kMaxAnswerBytes + 1 - answer.size());
    auto n = socket.read_some_until(std::span<char>(buffer, room), deadline);
    if (!n || *n == 0) break;  // a timeout or reset ends the answer as it stands
    answer.append(buffer, *n);
  }
  return answer;
}

// Whose socket listens on the port decides whether the token may go there.
bool served_by_this_user(std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto owner = platform::loopback_listener_owner(port);
  if (!owner) {
    print_error_line("--cli-send: cannot tell who serves " + where + ": " + platform::io_error_text(owner.error()) +
                     "; nothing was sent");
    return false;
  }
  if (*owner != platform::effective_user_id()) {
    print_error_line("--cli-send: " + where +
                     " is served by another user, not by this user's Quillmere; nothing was sent");
    print_error_line(kNotRunning);
    return false;
  }
  return true;
}

}  // namespace

int cli_send(const std::optional<std::string>& text) {
  if (!text) {
    print_error_line("usage: --cli-send \"TEXT\"");
    return kExitUsage;
  }
  auto path = ipc::local_ipc_endpoint_path();
  auto endpoint =
      path ? ipc::read_local_ipc_endpoint(*path) : Result<ipc::EndpointState>(std::unexpected(path.error()));
  if (!endpoint) {
    print_error_line("--cli-send: cannot read protected local IPC endpoint: " + endpoint.error().message);
    print_error_line(kNotRunning);
    return kExitFailed;
  }

  // The endpoint counts the characters of the text it parses; made valid first, the text it
  // parses is this one.
  const std::string sent = unicode::to_valid_utf8(*text);
  const std::size_t chars = unicode::count_scalars(sent);
  const std::string body = json_text(Json{{"text", sent}});
  const SecretString request = send_request(endpoint->token.view(), body);

  auto socket = platform::connect_loopback(endpoint->port);
  if (!socket) {
    print_error_line("--cli-send: connect to 127.0.0.1:" + std::to_string(endpoint->port) +
                     " failed: " + platform::io_error_text(socket.error()));
    return kExitFailed;
  }
  if (!served_by_this_user(endpoint->port)) return kExitFailed;
  (void)socket->set_receive_timeout(kAnswerTimeout);
  if (auto error = socket->write_all(request.view())) {
    print_error_line("--cli-send: write failed: " + platform::io_error_text(error));
    return kExitFailed;
  }
  const std::string answer = read_answer(*socket);
  if (answer == ipc::format_local_ipc_response(ipc::sent_response(chars))) {
    print_line("ok: sent " + std::to_string(chars) + " chars to overlay");
    return kExitOk;
  }
  if (answer.size() > kMaxAnswerBytes) {
    print_error_line("--cli-send: server returned more than " + std::to_string(kMaxAnswerBytes) + " bytes");
    return kExitFailed;
  }
  print_error_line("--cli-send: server returned: " + (unicode::is_valid_utf8(answer) ? answer : std::string()));
  return kExitFailed;
}

}  // namespace zorvik::cli
