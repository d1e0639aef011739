// `--cli-send` as a user runs it: the built executable with a temporary HOME against an
// endpoint served in this process, or against small hand-made peers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/foundation/state_file.h"
#include "core/ipc/ipc_test_support.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "core/ipc/local_ipc_publish.h"
#include "platform/owner_only_access.h"
#include "support/desktop_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `--cli-send` as a child process and compares its exit code and output with exact text. The
// client learns port and token from cli-endpoint.json under the temporary HOME. That file comes
// either from start_endpoint, which runs the real endpoint over a recording shell, or from
// write_endpoint_file, which points the client at a port the test chose. OnePeer answers one
// connection from a thread, and two Python scripts act as programs of another user. A peer has to
// listen before the file names its port, and the file has to be in place before send runs.
const std::string kNotRunning = "Is Quillmere running? Start it with `zorvik-studio --demo` first.\n";

class CliSend : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / ".zorvik-studio"; }

  ProcessResult send(const std::string& text) {
    // The child gets HOME through this map, while env_ sets it for code in this process, such as
    // start_local_ipc_endpoint, so both sides arrive at the same folder.
    return run_process({zorvik_bin(), "--cli-send", text},
                       {.env = std::map<std::string, std::string>{{"HOME", home_.path().string()}}});
  }

  // The endpoint as the application opens it, publishing its file under this HOME.
  ipc::LocalIpcEndpoint start_endpoint() {
    ::testing::internal::CaptureStderr();
    // What the endpoint prints while starting is captured and dropped. The capture ends before the
    // result is checked, so a failed start does not leave stderr redirected.
    auto started = ipc::start_local_ipc_endpoint(shell_);
    ::testing::internal::GetCapturedStderr();
    // ASSERT macros need a function returning void, so a failed start is thrown and GoogleTest
    // reports it as the test's failure.
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
  }

  // An endpoint file of our own making.
  void write_endpoint_file(std::uint16_t port, const std::string& token) {
    fs::create_directory(data());
    // Loops call this helper again under the same HOME, so the file naming the previous peer goes
    // before create_once writes the new one.
    fs::remove(data() / "cli-endpoint.json");
    // create_directory leaves the mode to the umask; this sets owner-only access whatever the
    // umask is.
    chmod(data().c_str(), 0700);
    const ipc::EndpointState state{port, SecretString(token)};
    // A failed assertion returns from this helper, not from the calling test, which runs on with
    // the failure recorded.
    ASSERT_TRUE(foundation::create_once(data() / "cli-endpoint.json", ipc::serialize_endpoint_state(state).view()));
  }

  TempDir home_;
  // Reads home_, so it has to stay declared after it: members are initialized in declaration
  // order.
  ScopedEnv env_{"HOME", home_.path().string()};
  // Shared with the running endpoint, so a test can switch delivery off or read what arrived while
  // the endpoint is up.
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(CliSend, TextsReachTheFrontEndUnchanged) {
  auto endpoint = start_endpoint();
  // The number is the count of characters, not bytes: the first text is 6 bytes but 5 characters,
  // since C3 A9 is one letter. The others cover JSON escaping, a text that looks like another
  // option, and a lone space, which is accepted although an empty text is refused.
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
  // Stops the test on a wrong count, because the loop below indexes payloads by the position of
  // the text. The sends ran one after another, so both lists share an order.
  ASSERT_EQ(payloads.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A valid token gets the text delivered, yet the payload still says the owner is not
    // authenticated.
    EXPECT_EQ(payloads[i], (Json{{"text", texts[i].first}, {"source", "local-ipc"}, {"ownerAuthenticated", false}}));
  }
}

TEST_F(CliSend, RefusedAnswersAreShownWhole) {
  auto endpoint = start_endpoint();
  // The client passes an empty text on, and the refusal is the endpoint's 400. Standard error ends
  // in two newlines, the body's own and the one the client adds.
  ProcessResult empty = send("");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "--cli-send: server returned: " +
                           http_answer(400, "Bad Request",
                                       "{\"error\":\"empty_text\",\"message\":\"`text` must be non-empty\"}\n") +
                           "\n");

  // From here the shell reports that delivery failed, so a valid text with a valid token ends in
  // 503.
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
  // The port stays that of the running endpoint and the token alone changes, so the client
  // connects and the refusal is about the token.
  write_endpoint_file(endpoint.port, random_hex(32));
  ProcessResult r = send("hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--cli-send: server returned: " +
                       http_answer(401, "Unauthorized", "{\"error\":\"unauthorized\"}\n") + "\n");
  // The token is checked before the shell is called at all.
  EXPECT_TRUE(shell_->calls().empty());
}

TEST_F(CliSend, UnreadableEndpointFileAsksWhetherTheAppRuns) {
  // A fresh HOME has no data folder yet, so the message carries the system's "no such file" error.
  ProcessResult no_folder = send("hi");
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(
      no_folder.err,
      "--cli-send: cannot read protected local IPC endpoint: No such file or directory (os error 2)\n" + kNotRunning);

  // With the folder present but the file absent, the message is the validation one instead; the
  // hint to start the application follows in both cases.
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
    // Binding yields a port that was free a moment ago, and the end of the block closes the
    // listener, so a connection there is refused. Error 111 is Linux's ECONNREFUSED.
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
    // The listener is bound before the thread starts, so port() is valid and a client can connect
    // as soon as the constructor returns, even if accept has not been reached.
    auto listener = platform::TcpListener::bind_loopback(1);
    if (!listener) throw std::runtime_error("bind failed");
    port_ = listener->port();
    thread_ = std::jthread([listener = std::move(*listener), serve = std::move(serve)]() mutable {
      // The limit lets the thread end, and with it the join in the destructor, when no client
      // connects.
      auto accepted = listener.accept(20s);
      // Accept can fail or come back without a socket; serve is skipped in either case.
      if (accepted && *accepted) serve(**accepted);
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  // Declared last, so it is destroyed first, and its destructor joins. A serve function may
  // therefore hold references to locals declared before the peer.
  std::jthread thread_;
};

// The request as a peer receives it: the head and as many body bytes as it announces.
std::string read_request(platform::Socket& socket) {
  socket.set_receive_timeout(10s);
  std::string received;
  char buffer[4096];
  for (;;) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // A missing header gives npos, which is not below head_end, so the length is 0; a match
      // inside the body is ignored the same way. The 16 is the length of "Content-Length: ", and
      // stoul stops at the line end.
      const auto length_at = received.find("Content-Length: ");
      const std::size_t length = length_at < head_end ? std::stoul(received.substr(length_at + 16)) : 0;
      // The 4 is the blank line's "\r\n\r\n". With a 20-byte body the request is whole at head_end
      // + 24 bytes, however TCP split it.
      if (received.size() >= head_end + 4 + length) return received;
    }
    auto n = socket.read_some(buffer);
    // On a timeout, an error or a closed connection the partial request is returned, so a
    // comparison shows what did arrive.
    if (!n || *n == 0) return received;
    received.append(buffer, *n);
  }
}

std::string exact_success(std::size_t chars) {
  return http_answer(200, "OK", "{\"ok\":true,\"sent_chars\":" + std::to_string(chars) + "}\n");
}

TEST_F(CliSend, RequestBytesAreExactlyTheOnesDescribed) {
  const std::string token = random_hex(32);
  std::string received;
  {
    // The peer's thread writes `received`; the enclosing block ends with a join, so the comparison
    // after it reads a finished string.
    OnePeer peer([&received](platform::Socket& socket) {
      received = read_request(socket);
      socket.write_all(exact_success(6));
    });
    write_endpoint_file(peer.port(), token);
    ProcessResult r = send("h\xC3\xA9 \"q\"");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok: sent 6 chars to overlay\n");
  }
  const std::string body = "{\"text\":\"h\xC3\xA9 \\\"q\\\"\"}";
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(received,
            "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "X-Quillmere-IPC-Token: " +
                token + "\r\nContent-Length: 20\r\nConnection: close\r\n\r\n" + body);
}

// Anything but the endpoint's exact success answer for this text is a failure, shown whole.
TEST_F(CliSend, OnlyTheExactSuccessAnswerCounts) {
  // The text is "hi", so exact_success(2) alone would pass. The first answer has status 200 but no
  // body, and the last merely begins with the digits 200.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      exact_success(3),        // another count
      exact_success(2) + "x",  // more after the answer
      "HTTP/1.1 2000 OK\r\n",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    OnePeer peer([&answer](platform::Socket& socket) {
      // The request is drained before answering, because closing a socket with unread data can
      // reset the connection and lose the answer.
      read_request(socket);
      socket.write_all(answer);
    });
    write_endpoint_file(peer.port(), random_hex(32));
    ProcessResult r = send("hi");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--cli-send: server returned: " + answer + "\n");
  }
}

// An answer that never ends is read only up to its bound, and no longer than five seconds in
// all, however the peer paces it.
TEST_F(CliSend, EndlessAnswersAreCutByTheirBoundAndDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    std::size_t chunk;
    // Compared as a prefix, since the number of slow bytes that arrive before the deadline varies.
    std::string err;
  };
  // One chunk of 1048576 bytes passes the 4096 limit at once. The slow peer sends a byte each
  // second, so a five-second timeout restarted by every read would not fire; the limit has to
  // cover the whole answer.
  const std::vector<Case> cases = {
      {"megabyte chunks", 0ms, 1 << 20, "--cli-send: server returned more than 4096 bytes\n"},
      {"a byte a second", 1000ms, 1, "--cli-send: server returned: HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePeer peer([&c](platform::Socket& socket) {
      read_request(socket);
      socket.set_send_timeout(2s);
      // write_all gives a true value on failure, so the peer stops once the client has gone.
      if (socket.write_all("HTTP/1.1 200 OK\r\n")) return;
      const std::string chunk(c.chunk, 'x');
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        if (socket.write_all(chunk)) break;
        std::this_thread::sleep_for(c.pause);
      }
    });
    write_endpoint_file(peer.port(), random_hex(32));
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = send("hi");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The message stays near the 4096-byte bound even when the peer offers far more.
    EXPECT_LT(r.err.size(), 4096u + 100u);
    EXPECT_LT(waited, 15s);  // the five seconds and a process start on a busy machine
  }
}

TEST_F(CliSend, SilentEndpointGivesAnEmptyAnswerAfterFiveSeconds) {
  OnePeer peer([](platform::Socket& socket) {
    // Longer than the client's five seconds, so it is the client that gives up first.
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
  // The lower bound leaves 100 ms for timer slack. The upper one equals the peer's own timeout, so
  // a client that waited for the peer to close would fail here.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

// Another user's program that took the port of a stale endpoint file: it prints its port,
// takes one connection, answers the way the endpoint would, and says how much it received.
constexpr const char* kPortSquatter = R"py(
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
server.settimeout(20)
print("port", server.getsockname()[1], flush=True)
received = b""
try:
    conn, _ = server.accept()
    conn.settimeout(3)
    try:
        while b"\r\n\r\n" not in received:
            data = conn.recv(65536)
            if not data:
                break
            received += data
    except OSError:
        pass
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
except OSError:
    pass
print("received", len(received), flush=True)
)py";

TEST_F(CliSend, NothingGoesToAPortAnotherUserServes) {
  auto argv = as_another_user({"/usr/bin/python3", "-c", kPortSquatter});
  if (!argv) GTEST_SKIP() << "runs a peer as another user through setpriv, which needs root";
  TempDir logs;
  const fs::path log = logs.path() / "squatter.log";
  BackgroundProcess squatter(*argv, {{"PATH", "/usr/bin:/bin"}}, log);
  // Waits for the newline so that the port number is complete before it is parsed.
  auto started = wait_for_file_text(log, "\n");
  ASSERT_TRUE(started && started->starts_with("port ")) << read_text_file(log);
  const auto port = static_cast<std::uint16_t>(std::stoi(started->substr(5)));
  write_endpoint_file(port, random_hex(32));

  ProcessResult r = send("my bank PIN is 1234");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The refusal names the port and ends with the same hint as an unreadable file.
  EXPECT_EQ(r.err, "--cli-send: 127.0.0.1:" + std::to_string(port) +
                       " is served by another user, not by this user's Quillmere; nothing was sent\n" + kNotRunning);
  auto finished = wait_for_file_text(log, "received ");
  ASSERT_TRUE(finished) << read_text_file(log);
  // A count of zero shows that the owner of the port was checked before the first request byte was
  // written, not after.
  EXPECT_NE(finished->find("received 0\n"), std::string::npos) << *finished;
}

// Another user's program that opens connections to the endpoint, starts a request on each and
// then adds one byte a second; at the end it says how many the endpoint closed.
constexpr const char* kSlowCrowd = R"py(
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(b"GET /health HTTP/1.1\r\nX-Slow: ")
    except OSError:
        pass
    conns.append(s)
print("ready", flush=True)
closed = set()
end = time.time() + seconds
while time.time() < end:
    for i, s in enumerate(conns):
        if i in closed:
            continue
        try:
            if s.recv(1, socket.MSG_DONTWAIT) == b"":
                closed.add(i)
                continue
        except BlockingIOError:
            pass
        except OSError:
            closed.add(i)
            continue
        try:
            s.send(b"x")
        except OSError:
            closed.add(i)
    time.sleep(1)
print("closed", len(closed), "of", count, flush=True)
)py";

TEST_F(CliSend, AnotherUsersSlowConnectionsCannotLockTheOwnerOut) {
  auto endpoint = start_endpoint();
  // The crowd opens 100 connections and keeps them dripping for 4 seconds.
  auto argv = as_another_user({"/usr/bin/python3", "-c", kSlowCrowd, std::to_string(endpoint.port), "100", "4"});
  if (!argv) GTEST_SKIP() << "runs a peer as another user through setpriv, which needs root";
  TempDir logs;
  const fs::path log = logs.path() / "crowd.log";
  BackgroundProcess crowd(*argv, {{"PATH", "/usr/bin:/bin"}}, log);
  // "ready" is printed after the last connection is opened, so the rounds below start with the
  // whole crowd in place.
  ASSERT_TRUE(wait_for_file_text(log, "ready\n")) << read_text_file(log);

  // The pauses spread the owner's requests over the time in which the crowd is still sending.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(raw_exchange(endpoint.port, "GET /health HTTP/1.1\r\n\r\n"), http_answer(200, "OK", "ok\n"));
    ProcessResult r = send("hi");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok: sent 2 chars to overlay\n");
    std::this_thread::sleep_for(500ms);
  }
  auto finished = wait_for_file_text(log, "closed ");
  ASSERT_TRUE(finished) << read_text_file(log);
  // The endpoint dropped the whole crowd within those seconds, although a byte a second kept its
  // connections from falling idle.
  EXPECT_NE(finished->find("closed 100 of 100\n"), std::string::npos) << *finished;
}

}  // namespace
}  // namespace zorvik::test
