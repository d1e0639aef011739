// Real repositories for the Git tests: a temporary home (the runner passes none, so each
// repository's own configuration names its author), plain Git run the ordinary way beside the
// runner, and files written into the worktree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace zorvik::git {

// "ok", or the refusal's code and message.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().code + ": " + r.error().message;
}

// Repositories under a temporary folder of their own.
class GitRepos {
 public:
  GitRepos();

  // Plain Git with the repositories' home, in `folder`; the test fails when it exits with
  // anything but 0.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) const;
  // The same, whatever it exits with.
  test::ProcessResult git_result(const std::filesystem::path& folder, const std::vector<std::string>& args) const;
  // A new repository under the temporary folder, with branch "main" and its own author.
  std::filesystem::path new_repo(const std::string& name) const;
  // new_repo with one committed file, "a.txt".
  std::filesystem::path committed_repo(const std::string& name) const;
  static void write(const std::filesystem::path& file, const std::string& text);

  test::TempDir temp;
  std::filesystem::path home = temp.path() / "home";
};

// The Git the runner starts, replaced for the scope of this object by a script that writes down
// every argument vector it is given and then runs the real Git with it.
class GitArgvLog {
 public:
  explicit GitArgvLog(const std::filesystem::path& folder);
  ~GitArgvLog();
  GitArgvLog(const GitArgvLog&) = delete;
  GitArgvLog& operator=(const GitArgvLog&) = delete;

  // Every vector, in the order Git was started, without the program's name.
  std::vector<std::vector<std::string>> invocations() const;
  // The vectors that begin with the runner's fixed options, those options taken off.
  std::vector<std::vector<std::string>> hardened_commands() const;

 private:
  std::filesystem::path log_;
};

// The repositories with the process's home in the same temporary folder; a test that engages the
// emergency stop leaves none behind.
class GitRepoTest : public ::testing::Test, public GitRepos {
 protected:
  test::ScopedEnv home_env{"HOME", home.string()};
  void TearDown() override;
};

}  // namespace zorvik::git
