// `--cli-send`: hands a text to the running application through its loopback endpoint and
// prints one confirmation line. Blocking, on the calling thread, with no runtime of its own.
#include <chrono>
#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "platform/file_handle.h"
#include "platform/loopback_socket.h"

namespace zorvik::cli {

namespace {

constexpr auto kAnswerTimeout = std::chrono::milliseconds(5000);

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

// Everything the endpoint sends until it closes, when it reads as text.
std::string read_answer(platform::Socket& socket) {
  std::string answer = socket.read_until_closed();
  return unicode::is_valid_utf8(answer) ? answer : std::string();
}

}  // namespace

int cli_send(const std::optional<std::string>& text) {
  if (!text) {
    print_error_line("usage: --cli-send \"TEXT\"");
    return kExitUsage;
  }
  auto path = local_ipc::local_ipc_endpoint_path();
  auto endpoint = path ? local_ipc::read_local_ipc_endpoint(*path)
                       : Result<local_ipc::EndpointState>(std::unexpected(path.error()));
  if (!endpoint) {
    print_error_line("--cli-send: cannot read protected local IPC endpoint: " + endpoint.error().message);
    print_error_line("Is Quillmere running? Start it with `zorvik-studio --demo` first.");
    return kExitFailed;
  }

  const std::string body = json_text(Json{{"text", *text}});
  const SecretString request = send_request(endpoint->token.view(), body);

  auto socket = platform::connect_loopback(endpoint->port);
  if (!socket) {
    print_error_line("--cli-send: connect to 127.0.0.1:" + std::to_string(endpoint->port) +
                     " failed: " + platform::io_error_text(socket.error()));
    return kExitFailed;
  }
  (void)socket->set_receive_timeout(kAnswerTimeout);
  if (auto error = socket->write_all(request.view())) {
    print_error_line("--cli-send: write failed: " + platform::io_error_text(error));
    return kExitFailed;
  }
  const std::string answer = read_answer(*socket);
  if (answer.size() >= 12 && answer.starts_with("HTTP/1.1 200")) {
    print_line("ok: sent " + std::to_string(unicode::count_scalars(*text)) + " chars to overlay");
    return kExitOk;
  }
  print_error_line("--cli-send: server returned: " + answer);
  return kExitFailed;
}

}  // namespace zorvik::cli
