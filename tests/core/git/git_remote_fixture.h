// A real Git remote for the push tests: bare repositories served by Git's own CGI program
// (git http-backend) behind a loopback TLS server on 127.0.0.1:443 under the code host's name.
// Port 443 and the name need a private network namespace: a test re-runs itself under
// `unshare -rn` and is skipped, with the reason, where user namespaces are off.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/git/git_fixture.h"
#include "support/loopback_tls_server.h"

namespace zorvik::git {

inline constexpr const char* kTestCodeHost = "code.test";

// Whether this process runs inside the private network namespace of a re-run.
bool in_private_network();

// Outside the namespace: runs the current test again in a private network namespace and
// reports its outcome as this test's (the caller then returns at once), or gives the reason to
// skip. Inside: the test goes on.
struct PrivateNetworkRun {
  bool inside = false;
  std::optional<std::string> skip;
};
PrivateNetworkRun run_in_private_network();

// Bare repositories under <root>/<owner>/<repo>.git, served over HTTPS as
// https://code.test/<owner>/<repo>.git, and the runner trusting the server while this lives.
class GitRemoteServer {
 public:
  explicit GitRemoteServer(const GitRepos& repos);
  ~GitRemoteServer();
  GitRemoteServer(const GitRemoteServer&) = delete;
  GitRemoteServer& operator=(const GitRemoteServer&) = delete;

  // A new bare repository that accepts pushes; its path on disk.
  std::filesystem::path bare(const std::string& owner_repo) const;
  static std::string url(const std::string& owner_repo) {
    return std::string("https://") + kTestCodeHost + "/" + owner_repo + ".git";
  }

 private:
  const GitRepos& repos_;
  std::filesystem::path root_;
  test::ScopedEnv host_{"ZORVIK_GIT_CODE_HOST", kTestCodeHost};
  std::unique_ptr<test::LoopbackTlsServer> server_;
};

}  // namespace zorvik::git

// The first statement of a test that needs the remote.
#define ZORVIK_IN_PRIVATE_NETWORK()                                    \
  do {                                                                 \
    const auto network_run_ = ::zorvik::git::run_in_private_network(); \
    if (network_run_.skip) GTEST_SKIP() << *network_run_.skip;         \
    if (!network_run_.inside) return;                                  \
  } while (false)
