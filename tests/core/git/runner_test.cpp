// The hardened Git runner on real processes: the fixed option list and environment as the child
// sees them, the bounded and redacted output, the deadline, the emergency stop and a descendant
// that holds a pipe, the configuration audit, and the three ways a repository could otherwise
// run a program of its own (hooks, an ask-pass program, a submodule's filter).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/input_halt.h"
#include "core/git/git_fixture.h"
#include "core/git/runner.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<GitCommandOutput> run_sh(const std::string& script, GitTimeout timeout = GitTimeout(20),
                                const fs::path& folder = "/") {
  return run_program_for_testing("/bin/sh", {"-c", script}, timeout, folder);
}

// "yes 0123456789 | head -c n", made here.
std::string digits(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "0123456789\n";
  out.resize(n);
  return out;
}

TEST(GitRunnerOptions, TheFixedListPrecedesEveryCommand) {
  const std::vector<std::string> expected = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
      "-c", "core.pager=cat",           "-c", "color.ui=false",
      "-c", "commit.gpgSign=false",     "-c", "push.gpgSign=false",
      "-c", "push.followTags=false",    "-c", "push.recurseSubmodules=no",
      "-c", "credential.helper=",       "-c", "core.askPass=",
      "-c", "core.sshCommand=false",    "-c", "protocol.file.allow=never",
      "-c", "protocol.ext.allow=never", "-c", "diff.ignoreSubmodules=dirty",
  };
  EXPECT_EQ(hardened_git_args(), expected);
}

class GitRunner : public GitRepoTest {};

// The child gets exactly the rebuilt environment, whatever this process holds.
TEST_F(GitRunner, TheChildSeesOnlyTheRebuiltEnvironment) {
  test::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  test::ScopedEnv stray{"GIT_DIR", "/elsewhere/.git"};
  const std::vector<std::string> fixed = {
      "PATH=/usr/bin:/bin",
      "GIT_TERMINAL_PROMPT=0",
      "GCM_INTERACTIVE=Never",
      "GH_PROMPT_DISABLED=1",
      "GIT_PAGER=cat",
      "GIT_LITERAL_PATHSPECS=1",
      "GIT_OPTIONAL_LOCKS=0",
      "GIT_ATTR_NOSYSTEM=1",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "LC_ALL=C",
  };
  std::vector<std::string> expected = {"TMPDIR=" + temp.path().string()};
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(git_environment(), expected);

  auto printed = run_program_for_testing("/usr/bin/env", {}, GitTimeout(20), temp.path());
  ASSERT_TRUE(printed) << error_of(printed);
  std::string lines;
  for (const auto& entry : expected) lines += entry + "\n";
  EXPECT_EQ(printed->stdout_text, lines);

  test::ScopedEnv no_tmpdir{"TMPDIR", std::nullopt};
  EXPECT_EQ(git_environment(), fixed);
}

TEST_F(GitRunner, OutputIsBoundedInTheMiddle) {
  struct Case {
    std::size_t bytes;
    std::string expected;
    bool truncated;
  };
  const std::string all = digits(100000);
  const Case cases[] = {
      {0, "", false},
      {65536, digits(65536), false},
      {100000, all.substr(0, 32768) + "\n... 34464 middle bytes omitted ...\n" + all.substr(100000 - 32768), true},
  };
  for (const auto& c : cases) {
    auto run = run_sh("yes 0123456789 | head -c " + std::to_string(c.bytes) + "; echo done >&2");
    ASSERT_TRUE(run) << error_of(run);
    EXPECT_EQ(run->stdout_text, c.expected) << c.bytes;
    EXPECT_EQ(run->stderr_text, "done\n");
    EXPECT_EQ(run->truncated, c.truncated) << c.bytes;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_FALSE(run->timed_out || run->halted || run->approval_pending);
  }
  // A character cut at the head's edge becomes a replacement character; a whole one stays.
  auto cut = run_sh("printf 'x%.0s' $(seq 32767); printf '\\303\\251'; yes y | head -c 40000");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->stdout_text.substr(32767, 4), "\xEF\xBF\xBD\n");
  auto whole = run_sh("printf 'x%.0s' $(seq 32767); printf '\\303\\251'");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stdout_text, std::string(32767, 'x') + "\xC3\xA9");
}

TEST(GitRedaction, UrlUserInformationAndTokensAreReplaced) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"fatal: https://alice:s3cret@host.example/r.git", "fatal: https://[REDACTED]@host.example/r.git"},
      {"https://alice:p@ss@host.example/r", "https://[REDACTED]@host.example/r"},
      {"'https://u@h/x' and http://h2/y", "'https://[REDACTED]@h/x' and http://h2/y"},
      {"ssh://git@h:22/r https://a:b@c", "ssh://[REDACTED]@h:22/r https://[REDACTED]@c"},
      {"no scheme user@host", "no scheme user@host"},
      {"token ghp_AbC123-x.y_z! end", "token [REDACTED]! end"},
      {"xgithub_pat_11AB_cd rest", "x[REDACTED] rest"},
      {"gho_1 ghu_2 ghs_3 ghr_4 glpat-5", "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"GHP_upper stays", "GHP_upper stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_git_credentials(c.in), c.out) << c.in;
}

TEST_F(GitRunner, PrintedCredentialsNeverLeaveTheRunner) {
  auto run = run_sh(
      "echo 'remote: https://bob:hunter2@example.invalid/r.git ghp_secret123'; "
      "echo 'glpat-abc' >&2");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "remote: https://[REDACTED]@example.invalid/r.git [REDACTED]\n");
  EXPECT_EQ(run->stderr_text, "[REDACTED]\n");
}

TEST_F(GitRunner, TheDeadlineKillsTheWholeGroup) {
  const fs::path pid_file = temp.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait", GitTimeout(1));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run) << error_of(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->halted);
  EXPECT_EQ(run->exit_code, 128 + 9);
  EXPECT_EQ(run->stdout_text, "started\n");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(test::ends_within(std::stoi(test::read_text_file(pid_file)), 1s));
  EXPECT_EQ(error_of(require_git_success(*run, "status_failed", "git status")),
            "timeout: git status exceeded its bounded timeout and was killed");
}

TEST_F(GitRunner, TheEmergencyStopEndsARunningCommandAndItsDescendants) {
  const fs::path pid_file = temp.path() / "pid";
  std::atomic<bool> done{false};
  Result<GitCommandOutput> run = fail(Error{});
  std::thread runner([&] {
    run = run_sh("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", GitTimeout(60));
    done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10));
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("test stop", false);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 1s);
  ASSERT_TRUE(run) << error_of(run);
  EXPECT_TRUE(run->halted);
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(test::ends_within(std::stoi(test::read_text_file(pid_file)), 1s));
  EXPECT_EQ(error_of(require_git_success(*run, "status_failed", "git status")),
            "input_halted: git status was killed by the emergency stop");
  // While the stop is engaged nothing starts.
  EXPECT_EQ(error_of(run_sh("touch '" + (temp.path() / "ran").string() + "'")),
            "input_halted: the emergency stop is engaged, so no Git operation may start");
  EXPECT_FALSE(fs::exists(temp.path() / "ran"));
}

TEST_F(GitRunner, ADescendantHoldingAPipeIsGivenUpAfterTheCollectionTime) {
  const fs::path pid_file = temp.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_sh("sleep 60 2>/dev/null & echo $! > '" + pid_file.string() + "'; echo early; echo err >&2");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run) << error_of(run);
  EXPECT_EQ(run->stdout_text, "\n... output reader stopped after child termination ...\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_TRUE(run->truncated);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(test::ends_within(std::stoi(test::read_text_file(pid_file)), 1s));
}

TEST_F(GitRunner, StartFailuresAndAMissingExecutable) {
  EXPECT_EQ(error_of(run_program_for_testing(temp.path() / "gone", {}, GitTimeout(20), temp.path())),
            "/" + (temp.path() / "gone").relative_path().string() + "_not_found: could not start the required " +
                (temp.path() / "gone").string() + " executable: No such file or directory");
  EXPECT_EQ(error_of(run_program_for_testing(temp.path(), {}, GitTimeout(20), temp.path())),
            "spawn_failed: could not start the required " + temp.path().string() + " executable: Permission denied");

  // Git on PATH does not count: only the fixed places do, and a folder there is no executable.
  fs::create_directories(temp.path() / "git");
  set_git_candidates_for_testing({temp.path() / "nowhere" / "git", temp.path() / "git"});
  const fs::path repo = committed_repo("r");
  EXPECT_EQ(error_of(run_git({"--version"}, kGitReadTimeout, repo)),
            "git_not_found: a trusted fixed Git executable was not found");
  EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)),
            "git_not_found: a trusted fixed Git executable was not found");
  reset_git_candidates_for_testing();
  EXPECT_EQ(*find_trusted_git(), fs::path("/usr/bin/git"));
}

// One key of each group of the pattern refuses the repository before its command runs.
TEST_F(GitRunner, TheAuditRefusesEveryKeyThatCouldRunOrRedirect) {
  const fs::path repo = committed_repo("r");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"alias.st", "status"},
      {"credential.helper", "store"},
      {"url.https://elsewhere/.insteadOf", "https://here/"},
      {"http.proxy", "http://127.0.0.1:9"},
      {"include.path", "/dev/null"},
      {"includeIf.gitdir:/x/.path", "/dev/null"},
      {"core.sshCommand", "ssh"},
      {"core.hooksPath", "/tmp"},
      {"core.gitProxy", "p"},
      {"core.fsmonitor", "true"},
      {"protocol.file.allow", "always"},
      {"filter.lfs.clean", "cat"},
      {"diff.tool.command", "x"},
      {"diff.pic.textconv", "x"},
      {"merge.ours.driver", "true"},
      {"gpg.ssh.program", "x"},
      {"remote.origin.uploadpack", "x"},
      {"remote.origin.receivepack", "x"},
      {"remote.origin.proxy", "x"},
  };
  for (const auto& [key, value] : keys) {
    git(repo, {"config", key, value});
    EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)),
              "git_config_untrusted: --local Git configuration contains executable, credential, include, rewrite, "
              "filter, hook, proxy, or transport settings")
        << key;
    git(repo, {"config", "--unset-all", key});
  }
  // Ordinary keys pass.
  git(repo, {"config", "core.autocrlf", "false"});
  git(repo, {"config", "diff.renames", "true"});
  EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)), "ok");

  // The per-worktree configuration counts only where it is enabled.
  git(repo, {"config", "extensions.worktreeConfig", "false"});
  EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)),
            "git_config_untrusted: could not verify extensions.worktreeConfig");
  git(repo, {"config", "extensions.worktreeConfig", "true"});
  EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)), "ok");
  git(repo, {"config", "--worktree", "alias.x", "status"});
  EXPECT_EQ(error_of(run_hardened_git({"status"}, kGitReadTimeout, repo)),
            "git_config_untrusted: --worktree Git configuration contains executable, credential, include, rewrite, "
            "filter, hook, proxy, or transport settings");
}

TEST_F(GitRunner, RepositoryHooksNeverRun) {
  const fs::path repo = committed_repo("r");
  const fs::path marker = temp.path() / "hook-ran";
  write(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  write(repo / "b.txt", "b\n");
  auto add = run_hardened_git({"add", "b.txt"}, kGitWriteTimeout, repo);
  ASSERT_TRUE(add && add->exit_code == 0) << error_of(add);
  auto commit = run_hardened_git({"commit", "-m", "second"}, kGitWriteTimeout, repo);
  ASSERT_TRUE(commit) << error_of(commit);
  EXPECT_EQ(commit->exit_code, 0) << commit->stderr_text;
  EXPECT_FALSE(fs::exists(marker));
  // The same commit the ordinary way runs the hook: the plant is real.
  write(repo / "c.txt", "c\n");
  git(repo, {"add", "c.txt"});
  git(repo, {"commit", "-q", "-m", "third"});
  EXPECT_TRUE(fs::exists(marker));
}

// A loopback remote that asks every request for credentials.
class UnauthorizedRemote {
 public:
  UnauthorizedRemote() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        char buffer[4096];
        (void)!::read(client, buffer, sizeof buffer);
        constexpr std::string_view answer =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  ~UnauthorizedRemote() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r.git"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(GitRunner, ARepositoryAskPassProgramNeverRuns) {
  const fs::path repo = committed_repo("r");
  const fs::path marker = temp.path() / "askpass-ran";
  const fs::path askpass = temp.path() / "askpass.sh";
  write(askpass, "#!/bin/sh\ntouch '" + marker.string() + "'\necho x\n");
  fs::permissions(askpass, fs::perms::owner_all);
  git(repo, {"config", "core.askPass", askpass.string()});
  UnauthorizedRemote remote;

  auto run = run_hardened_git({"ls-remote", remote.url()}, kGitRemoteTimeout, repo);
  ASSERT_TRUE(run) << error_of(run);
  EXPECT_NE(run->exit_code, 0);
  EXPECT_FALSE(fs::exists(marker)) << run->stderr_text;
  // The ordinary way asks the program.
  git_result(repo, {"ls-remote", remote.url()});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitRunner, NothingRunsInsideASubmodule) {
  const fs::path sub = new_repo("sub");
  write(sub / "a.txt", "a\n");
  write(sub / ".gitattributes", "*.txt filter=mark\n");
  git(sub, {"add", "."});
  git(sub, {"commit", "-q", "-m", "first"});
  const fs::path top = committed_repo("top");
  git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
  git(top, {"commit", "-q", "-m", "with sub"});
  // The submodule's own configuration defines the clean filter its files use; the top
  // repository's audit never sees it.
  const fs::path marker = temp.path() / "filter-ran";
  git(top / "sub", {"config", "filter.mark.clean", "touch '" + marker.string() + "'; cat"});
  // A file whose stamp changed must be read again through the filter to tell whether it changed.
  const auto touch = [&] {
    fs::last_write_time(top / "sub" / "a.txt", fs::last_write_time(top / "sub" / "a.txt") + 1h);
  };

  touch();
  auto run = run_hardened_git({"status", "--porcelain=v1"}, kGitReadTimeout, top);
  ASSERT_TRUE(run) << error_of(run);
  EXPECT_EQ(run->stdout_text, "");
  EXPECT_FALSE(fs::exists(marker));

  // A moved submodule commit is still reported.
  git(top / "sub", {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "filter.mark.clean=cat", "commit",
                    "-q", "--allow-empty", "-m", "moved"});
  touch();
  run = run_hardened_git({"status", "--porcelain=v1"}, kGitReadTimeout, top);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, " M sub\n");
  EXPECT_FALSE(fs::exists(marker));

  // The ordinary way runs the filter: the plant is real.
  touch();
  git(top, {"status", "--porcelain=v1"});
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace zorvik::git
