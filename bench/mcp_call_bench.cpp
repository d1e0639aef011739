// One `echo` call through call_loopback_mcp_http (verification of the owner's binding, the
// handshake, the call and the session's DELETE, each exchange raced against the stop) against
// the same four exchanges written and read by a bare client on raw sockets that checks nothing:
// the wire's floor. Both talk to the tests' reference server on 127.0.0.1, turn about, in one run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/device_identity.h"
#include "core/foundation/outbound_lease.h"
#include "core/mcp/loopback.h"
#include "core/mcp/transport.h"
#include "platform/loopback_socket.h"
#include "platform/socket_owner.h"
#include "support/mcp_reference_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorvik::Json;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

std::string round_trip(std::uint16_t port, const std::string& request) {
  auto socket = zorvik::platform::connect_loopback(port);
  if (!socket || socket->write_all(request)) return {};
  return socket->read_until_closed();
}

std::string post(const std::string& body, const std::string& session) {
  std::string out = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nConnection: close\r\nAccept: application/json, text/event-stream\r\n";
  if (!session.empty()) out += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  return out + "\r\n" + body;
}

// The floor: the same four exchanges, the session id cut out of the first answer, nothing checked.
bool bare_call(std::uint16_t port) {
  const std::string init = round_trip(
      port,
      post(
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"b","version":"1"},"protocolVersion":"2025-06-18"}})",
          ""));
  const auto at = init.find("Mcp-Session-Id: ");
  if (at == std::string::npos) return false;
  const std::string session = init.substr(at + 16, 32);
  round_trip(port, post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session));
  const std::string reply = round_trip(
      port,
      post(R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})",
           session));
  round_trip(port, "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nMcp-Session-Id: " + session +
                       "\r\nMCP-Protocol-Version: 2025-06-18\r\n\r\n");
  return reply.find("Echo: hi") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  char home_template[] = "/tmp/mcp-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::unsetenv("USERPROFILE");
  if (!zorvik::foundation::ensure_device_identity()) {
    std::fprintf(stderr, "no device identity\n");
    return 1;
  }
  zorvik::test::McpReferenceServer server;
  auto entry = zorvik::mcp::mcp_register_loopback_server("bench", server.url(), std::nullopt);
  if (!entry) {
    std::fprintf(stderr, "register: %s\n", entry.error().message.c_str());
    return 1;
  }
  const Json params{{"name", "echo"}, {"arguments", {{"message", "hi"}}}};
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto reply = zorvik::mcp::call_loopback_mcp_http(*entry, "tools/call", params);
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply) {
      std::fprintf(stderr, "call: %s\n", reply.error().message.c_str());
      return 1;
    }
    start = Clock::now();
    if (!bare_call(server.port())) {
      std::fprintf(stderr, "bare call failed\n");
      return 1;
    }
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double a = median(ours), b = median(floor);
  std::printf("echo call, %d runs: call_loopback_mcp_http %.0f us, bare client %.0f us, ratio %.2fx, load %s\n", runs,
              a, b, a / b, load_average().c_str());
  // What the client adds per call, piece by piece: the binding's check (the device identity read
  // from disk and one signature), and per exchange a lease race and the kernel's socket lookup.
  auto piece = [&](const std::function<void()>& once) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      once();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(times);
  };
  auto lease = zorvik::foundation::take_outbound_lease();
  auto listener = zorvik::platform::TcpListener::bind_loopback(4);
  auto client = zorvik::platform::connect_loopback(listener->port());
  if (!lease || !listener || !client) return 1;
  const double verify = piece([&] { (void)zorvik::mcp::verify_loopback_mcp_registration(*entry); });
  const double race =
      piece([&] { zorvik::foundation::run_lease_raced(*lease, std::nullopt, {}, [](std::stop_token) {}); });
  const double owner = piece([&] { (void)zorvik::platform::loopback_peer_owner(*client); });
  std::printf("per call: binding check %.0f us; per exchange: lease race %.0f us, owner lookup %.0f us\n", verify, race,
              owner);
  std::filesystem::remove_all(home);
  return 0;
}
