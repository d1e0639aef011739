// The owner of a loopback socket as the kernel's socket diagnostics name it: this process's own
// connections and listeners, nothing at a port, the sockets of another user, and the other end of
// a connection made from here to another user's IPv6 (::1) or dual-stack listener.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/socket_owner.h"
#include "support/desktop_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

TEST(SocketOwner, OwnConnectionsAndListenersAreThisUsers) {
  auto listener = platform::TcpListener::bind_loopback(4);
  ASSERT_TRUE(listener);
  auto client = platform::connect_loopback(listener->port());
  ASSERT_TRUE(client);
  auto accepted = listener->accept(5s);
  ASSERT_TRUE(accepted && *accepted);

  EXPECT_EQ(platform::loopback_peer_owner(**accepted), platform::effective_user_id());
  EXPECT_EQ(platform::loopback_listener_owner(listener->port()), platform::effective_user_id());
}

TEST(SocketOwner, NothingListeningIsNotFound) {
  std::uint16_t port = 0;
  {
    auto listener = platform::TcpListener::bind_loopback(1);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto owner = platform::loopback_listener_owner(port);
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error(), std::errc::no_such_file_or_directory);
}

// Listens on a port of its own, connects to ours, and says both ports.
constexpr const char* kOtherUsersSockets = R"py(
import socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("ports", server.getsockname()[1], client.getsockname()[1], flush=True)
time.sleep(20)
)py";

TEST(SocketOwner, AnotherUsersSocketsAreNamedAsTheirs) {
  auto listener = platform::TcpListener::bind_loopback(4);
  ASSERT_TRUE(listener);
  auto argv = as_another_user({"/usr/bin/python3", "-c", kOtherUsersSockets, std::to_string(listener->port())});
  if (!argv) GTEST_SKIP() << "runs a peer as another user through setpriv, which needs root";
  TempDir logs;
  BackgroundProcess other(*argv, {{"PATH", "/usr/bin:/bin"}}, logs.path() / "other.log");
  auto log = wait_for_file_text(logs.path() / "other.log", "\n");
  ASSERT_TRUE(log) << read_text_file(logs.path() / "other.log");
  std::istringstream words(*log);
  std::string label;
  int their_listener = 0;
  int their_client = 0;
  words >> label >> their_listener >> their_client;
  ASSERT_EQ(label, "ports") << *log;

  auto accepted = listener->accept(5s);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(platform::loopback_peer_owner(**accepted), platform::UserId{65534});
  EXPECT_EQ(platform::loopback_listener_owner(static_cast<std::uint16_t>(their_listener)), platform::UserId{65534});
  EXPECT_FALSE(platform::loopback_listener_owner(static_cast<std::uint16_t>(their_client)).has_value())
      << "a connected socket is no listener";
}

// Listens on ::1 and on an IPv6 socket that takes IPv4 (its connections are IPv4-mapped, as a
// dual-stack server's are), says both ports and keeps what it accepts open.
constexpr const char* kOtherUsersIpv6Listeners = R"py(
import socket, time
six = socket.socket(socket.AF_INET6)
six.bind(("::1", 0))
six.listen(4)
dual = socket.socket(socket.AF_INET6)
dual.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
dual.bind(("::ffff:127.0.0.1", 0))
dual.listen(4)
print("ports", six.getsockname()[1], dual.getsockname()[1], flush=True)
kept = [six.accept(), dual.accept()]
time.sleep(20)
)py";

TEST(SocketOwner, TheOtherEndOfAConnectionToAnIpv6OrDualStackListenerIsNamed) {
  auto argv = as_another_user({"/usr/bin/python3", "-c", kOtherUsersIpv6Listeners});
  if (!argv) GTEST_SKIP() << "runs a peer as another user through setpriv, which needs root";
  TempDir logs;
  BackgroundProcess other(*argv, {{"PATH", "/usr/bin:/bin"}}, logs.path() / "other.log");
  auto log = wait_for_file_text(logs.path() / "other.log", "\n");
  ASSERT_TRUE(log) << read_text_file(logs.path() / "other.log");
  std::istringstream words(*log);
  std::string label;
  int six = 0;
  int dual = 0;
  words >> label >> six >> dual;
  ASSERT_EQ(label, "ports") << *log;

  platform::SocketEndpoint to_six{*platform::parse_ip_literal("::1"), static_cast<std::uint16_t>(six)};
  auto six_client = platform::connect_endpoint(to_six);
  ASSERT_TRUE(six_client);
  EXPECT_EQ(platform::loopback_peer_owner(*six_client), platform::UserId{65534});
  auto dual_client = platform::connect_loopback(static_cast<std::uint16_t>(dual));
  ASSERT_TRUE(dual_client);
  EXPECT_EQ(platform::loopback_peer_owner(*dual_client), platform::UserId{65534});
}

}  // namespace
}  // namespace zorvik::test
