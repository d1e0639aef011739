/*
 * Runs a test again in a user and network namespace of its own, and there serves bare repositories
 * over HTTPS through Git's CGI program. The outer process marks the child's environment; the child
 * finds the marker, brings loopback up and lets the test body go on. A test must enter the network
 * before it builds the server, whose constructor already needs port 443.
 */
#include "core/git/git_remote_fixture.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/git/runner.h"

namespace zorvik::git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "ZORVIK_TEST_PRIVATE_NETWORK";

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag set, so the present flags are read first and IFF_UP is
  // added to them.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

// The CGI answer of git http-backend as an HTTP answer.
void answer_cgi(test::ServerExchange& exchange, const fs::path& root) {
  const auto& request = exchange.request();
  const auto query_at = request.target.find('?');
  // GIT_HTTP_EXPORT_ALL is needed because the backend otherwise serves only repositories holding a
  // git-daemon-export-ok file. For "/o/r.git/info/refs?service=x", PATH_INFO is
  // "/o/r.git/info/refs" and QUERY_STRING "service=x"; without '?', the whole target is the path.
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"GIT_PROJECT_ROOT", root.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"REQUEST_METHOD", request.method},
      {"PATH_INFO", request.target.substr(0, query_at)},
      {"QUERY_STRING", query_at == std::string::npos ? "" : request.target.substr(query_at + 1)},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      {"REMOTE_ADDR", "127.0.0.1"},
  };
  if (request.has_header("content-type")) env["CONTENT_TYPE"] = request.header("content-type");
  // CGI naming: "content-encoding" becomes HTTP_CONTENT_ENCODING, which the backend reads to
  // unpack a compressed body.
  for (const auto& [name, value] : request.headers) {
    std::string cgi = "HTTP_";
    for (char c : name) cgi += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env[cgi] = value;
  }
  test::ProcessOptions options;
  options.env = env;
  options.stdin_text = request.body;
  auto run = test::run_process({"/usr/lib/git-core/git-http-backend"}, options);
  std::string out = run.out;
  auto head_end = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (head_end == std::string::npos) {
    head_end = out.find("\n\n");
    skip = 2;
  }
  if (run.exit_code != 0 || head_end == std::string::npos) {
    exchange.send_whole(500, "text/plain", "backend failed: " + run.err);
    return;
  }
  // A CGI program may leave Status out on success, hence the default.
  int status = 200;
  std::string content_type;
  std::vector<std::string> headers;
  std::string_view head(out.data(), head_end);
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string line(head.substr(0, end));
    // The last header line has no newline, since the head stops before the blank line; emptying
    // the view there ends the loop.
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "Status") {
      // "404 Not Found" gives 404, as stoi stops at the space.
      status = std::stoi(value);
    } else if (name == "Content-Type") {
      content_type = value;
    } else if (name != "Content-Length") {
      headers.push_back(name + ": " + value);
    }
  }
  exchange.send_whole(status, content_type, std::string_view(out).substr(head_end + skip), headers);
}

}  // namespace

bool in_private_network() { return std::getenv(kMarker) != nullptr; }

PrivateNetworkRun run_in_private_network() {
  if (in_private_network()) {
    if (!bring_loopback_up()) ADD_FAILURE() << "the loopback device of the private network could not be brought up";
    return {.inside = true};
  }
  // Tried on a harmless program first, so that a machine without user namespaces leads to a skip,
  // not a failure.
  const auto probe = test::run_process({"/usr/bin/unshare", "-rn", "/bin/true"});
  if (probe.exit_code != 0)
    return {.skip = "user namespaces are off here (unshare -rn failed: " + probe.err +
                    "); the Git remote on 127.0.0.1:443 needs a private network namespace"};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  test::ScopedEnv marker(kMarker, "1");
  test::ProcessOptions options;
  options.timeout_seconds = 110;
  // The link is resolved here because, read after unshare starts, /proc/self/exe would name
  // unshare.
  const auto run = test::run_process(
      {"/usr/bin/unshare", "-rn", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter}, options);
  EXPECT_EQ(run.exit_code, 0) << "the test in the private network failed:\n" << run.out << run.err;
  // The exit code is also 0 when the test is skipped, so the summary must show that one test
  // passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return {};
}

GitRemoteServer::GitRemoteServer(const GitRepos& repos) : repos_(repos), root_(repos.temp.path() / "served") {
  fs::create_directories(root_);
  // The handler holds its own copy of the root path.
  server_ = std::make_unique<test::LoopbackTlsServer>(
      [root = root_](test::ServerExchange& exchange) { answer_cgi(exchange, root); },
      test::TlsServerPlace{.port = 443, .dns_names = {kTestCodeHost}});
  const fs::path ca = repos.temp.path() / "remote-ca.pem";
  std::ofstream(ca) << server_->ca_pem();
  set_test_remote_for_testing(ca, kTestCodeHost);
}

// Runs before the members are destroyed, so the runner drops the test remote while the server
// still exists.
GitRemoteServer::~GitRemoteServer() { reset_test_remote_for_testing(); }

fs::path GitRemoteServer::bare(const std::string& owner_repo) const {
  const fs::path path = root_ / (owner_repo + ".git");
  fs::create_directories(path);
  repos_.git(path, {"init", "-q", "--bare", "-b", "main"});
  // Without this the backend refuses pushes from clients that have not authenticated.
  repos_.git(path, {"config", "http.receivepack", "true"});
  return path;
}

}  // namespace zorvik::git
