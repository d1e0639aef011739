// `--cli-send` as a user runs it: the built executable with a temporary HOME against an
// endpoint served in this process, or against small hand-made peers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/owner_only_access.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "core/ipc/local_ipc_publish.h"
#include "core/ipc/ipc_test_support.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNotRunning = "Is Quillmere running? Start it with `zorvik-studio --demo` first.\n";

class CliSend : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / ".zorvik-studio"; }

  ProcessResult send(const std::string& text) {
    return run_process({zorvik_bin(), "--cli-send", text},
                       {.env = std::map<std::string, std::string>{{"HOME", home_.path().string()}}});
  }

  // The endpoint as the application opens it, publishing its file under this HOME.
  local_ipc::LocalIpcEndpoint start_endpoint() {
    ::testing::internal::CaptureStderr();
    auto started = local_ipc::start_local_ipc_endpoint(shell_);
    ::testing::internal::GetCapturedStderr();
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
  }

  // An endpoint file of our own making.
  void write_endpoint_file(std::uint16_t port, const std::string& token) {
    fs::create_directory(data());
    chmod(data().c_str(), 0700);
    const local_ipc::EndpointState state{port, SecretString(token)};
    ASSERT_TRUE(owner_only::durably_write_protected_file(data() / "cli-endpoint.json",
                                                                 local_ipc::serialize_endpoint_state(state).view()));
  }

  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(CliSend, TextsReachTheFrontEndUnchanged) {
  auto endpoint = start_endpoint();
  const std::vector<std::pair<std::string, int>> texts = {
      {"h\xC3\xA9llo", 5},
      {"say \"hi\" \\ back\nnext line\ttab\x01", 30},
      {"--cli-tasks-list", 16},
      {" ", 1},
  };
  for (const auto& [text, chars] : texts) {
    SCOPED_TRACE(text);
    ProcessResult r = send(text);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok: sent " + std::to_string(chars) + " chars to overlay\n");
    EXPECT_EQ(r.err, "");
  }
  const auto payloads = shell_->payloads();
  ASSERT_EQ(payloads.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(payloads[i], (Json{{"text", texts[i].first}, {"source", "local-ipc"}, {"ownerAuthenticated", false}}));
  }
}

TEST_F(CliSend, RefusedAnswersAreShownWhole) {
  auto endpoint = start_endpoint();
  ProcessResult empty = send("");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "--cli-send: server returned: " +
                           http_answer(400, "Bad Request",
                                       "{\"error\":\"empty_text\",\"message\":\"`text` must be non-empty\"}\n") +
                           "\n");

  shell_->set_deliver(false);
  ProcessResult undelivered = send("hi");
  EXPECT_EQ(undelivered.exit_code, 1);
  EXPECT_EQ(undelivered.out, "");
  EXPECT_EQ(undelivered.err, "--cli-send: server returned: " +
                                 http_answer(503, "Server Error", "{\"error\":\"not_delivered\"}\n") + "\n");
}

TEST_F(CliSend, TokenThatNoLongerMatchesIsUnauthorized) {
  auto endpoint = start_endpoint();
  fs::remove(data() / "cli-endpoint.json");
  write_endpoint_file(endpoint.port, random_hex(32));
  ProcessResult r = send("hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--cli-send: server returned: " +
                       http_answer(401, "Unauthorized", "{\"error\":\"unauthorized\"}\n") + "\n");
  EXPECT_TRUE(shell_->calls().empty());
}

TEST_F(CliSend, UnreadableEndpointFileAsksWhetherTheAppRuns) {
  ProcessResult no_folder = send("hi");
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(no_folder.err,
            "--cli-send: cannot read protected local IPC endpoint: No such file or directory (os error 2)\n" + kNotRunning);

  fs::create_directory(data());
  chmod(data().c_str(), 0700);
  ProcessResult no_file = send("hi");
  EXPECT_EQ(no_file.exit_code, 1);
  EXPECT_EQ(no_file.out, "");
  EXPECT_EQ(no_file.err,
            "--cli-send: cannot read protected local IPC endpoint: local IPC endpoint state failed ACL or "
            "reparse-point validation\n" +
                kNotRunning);
}

TEST_F(CliSend, PortThatNothingServesFailsToConnect) {
  std::uint16_t port = 0;
  {
    auto listener = platform::TcpListener::bind_loopback(1);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  write_endpoint_file(port, random_hex(32));
  ProcessResult r = send("hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--cli-send: connect to 127.0.0.1:" + std::to_string(port) +
                       " failed: Connection refused (os error 111)\n");
}

// A peer that accepts one connection and hands it to `serve`.
class OnePeer {
 public:
  explicit OnePeer(std::function<void(platform::Socket&)> serve) {
    auto listener = platform::TcpListener::bind_loopback(1);
    if (!listener) throw std::runtime_error("bind failed");
    port_ = listener->port();
    thread_ = std::jthread([listener = std::move(*listener), serve = std::move(serve)]() mutable {
      auto accepted = listener.accept(20s);
      if (accepted && *accepted) serve(**accepted);
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(CliSend, RequestBytesAreExactlyTheOnesDescribed) {
  const std::string token = random_hex(32);
  std::string received;
  {
    OnePeer peer([&received](platform::Socket& socket) {
      socket.set_receive_timeout(10s);
      char buffer[4096];
      // The request ends with its body; the body here is the 20 bytes of the JSON text.
      while (received.find("\r\n\r\n") == std::string::npos ||
             received.size() < received.find("\r\n\r\n") + 4 + 20) {
        auto n = socket.read_some(buffer);
        if (!n || *n == 0) break;
        received.append(buffer, *n);
      }
      socket.write_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    write_endpoint_file(peer.port(), token);
    ProcessResult r = send("h\xC3\xA9 \"q\"");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok: sent 6 chars to overlay\n");
  }
  const std::string body = "{\"text\":\"h\xC3\xA9 \\\"q\\\"\"}";
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(received, "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "X-Quillmere-IPC-Token: " + token + "\r\nContent-Length: 20\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(CliSend, SilentEndpointGivesAnEmptyAnswerAfterFiveSeconds) {
  OnePeer peer([](platform::Socket& socket) {
    socket.set_receive_timeout(8s);
    char buffer[4096];
    while (true) {  // reads the request, answers nothing, and holds on until the client leaves
      auto n = socket.read_some(buffer);
      if (!n || *n == 0) break;
    }
  });
  write_endpoint_file(peer.port(), random_hex(32));
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = send("hi");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--cli-send: server returned: \n");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

}  // namespace
}  // namespace zorvik::test
