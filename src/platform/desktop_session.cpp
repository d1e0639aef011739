/*
 * Finds out what the session offers by connecting to the servers' sockets and closing each
 * connection with nothing sent. DISPLAY is parsed into host and number, which choose between the
 * local Unix sockets and loopback TCP; the sound server is sought at one Unix socket. A missing
 * variable, a malformed value or a failed call reads as absent, so the caller gets plain yes or no
 * facts.
 */
#include "platform/desktop_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace zorvik::platform {

namespace {

// A connection that is accepted and closed at once; `abstract` names the socket in the
// abstract namespace.
bool unix_socket_accepts(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name follows a leading zero byte, which the zeroed address already holds.
  const std::size_t offset = abstract ? 1 : 0;
  // Strictly shorter than the field, so that a file path keeps a null byte after it.
  if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length is part of an abstract name, so counting trailing zeros would name another socket.
  // On Linux the abstract "/tmp/.X11-unix/X0", 17 characters, gives 2 + 1 + 17 = 20.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

bool loopback_tcp_accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// The display number of "[host]:N[.screen]", with its host.
struct DisplayName {
  std::string host;
  unsigned number = 0;
};

// "localhost:10.0" gives the host "localhost" and the number 10; the screen is dropped. At most
// five digits keep the number under 100000, so the sum can't overflow.
std::optional<DisplayName> parse_display(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DisplayName name{std::string(text.substr(0, colon)), 0};
  std::string_view digits = text.substr(colon + 1);
  digits = digits.substr(0, digits.find('.'));
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    name.number = name.number * 10 + static_cast<unsigned>(c - '0');
  }
  return name;
}

bool x11_display_answers() {
  const auto display = os_variable(OsVariable::display);
  if (!display) return false;
  const auto name = parse_display(*display);
  if (!name) return false;
  if (name->host.empty() || name->host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(name->number);
    return unix_socket_accepts(socket, true) || unix_socket_accepts(socket, false);
  }
  // The bound keeps 6000 + number under 65535, so the cast to a 16-bit port loses nothing.
  if ((name->host == "localhost" || name->host == "127.0.0.1") && name->number < 59535)
    return loopback_tcp_accepts(6000 + name->number);
  return false;
}

bool sound_server_answers() {
  // A server named by the variable decides alone; the runtime folder's socket isn't tried after
  // it.
  if (const auto server = os_variable(OsVariable::sound_server)) {
    if (server->starts_with("unix:")) return unix_socket_accepts(server->substr(5), false);
    return false;  // a network server is not probed
  }
  const auto runtime = os_variable(OsVariable::runtime_dir);
  return runtime && !runtime->empty() && unix_socket_accepts(*runtime + "/pulse/native", false);
}

}  // namespace

DesktopSessionFacts desktop_session_facts() {
  DesktopSessionFacts facts;
  facts.x11_display = x11_display_answers();
  facts.wayland_session = wayland_session();
  facts.sound_server = sound_server_answers();
  return facts;
}

}  // namespace zorvik::platform
