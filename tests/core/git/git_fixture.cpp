/*
 * Sets up real Git repositories for tests and records the argument vectors that the code under
 * test hands to Git. Setup commands run /usr/bin/git directly, so they do not show up in the log.
 * While a GitArgvLog lives, a recording script stands in as the Git candidate, and its destructor
 * resets the candidates. The log is read back from disk on each query.
 */
#include "core/git/git_fixture.h"

#include <algorithm>
#include <fstream>

#include "core/foundation/input_halt.h"
#include "core/git/runner.h"

namespace zorvik::git {

namespace fs = std::filesystem;

GitRepos::GitRepos() { fs::create_directories(home); }

void GitRepoTest::TearDown() {
  // The halt outlives the test that engaged it, so leaving it on would make later tests in the
  // same process fail.
  if (foundation::is_input_halted())
    foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
}

test::ProcessResult GitRepos::git_result(const fs::path& folder, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/git", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  // A separate HOME and no system configuration keep the machine's Git settings out, and LC_ALL=C
  // keeps messages in the wording tests compare.
  options.env = std::map<std::string, std::string>{
      {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  return test::run_process(argv, options);
}

std::string GitRepos::git(const fs::path& folder, const std::vector<std::string>& args) const {
  auto result = git_result(folder, args);
  // A failure is recorded without stopping the test, and the output is still returned.
  EXPECT_EQ(result.exit_code, 0) << "git " << testing::PrintToString(args) << ": " << result.err;
  return result.out;
}

fs::path GitRepos::new_repo(const std::string& name) const {
  const fs::path repo = temp.path() / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Test Author"});
  git(repo, {"config", "user.email", "author@example.invalid"});
  return repo;
}

fs::path GitRepos::committed_repo(const std::string& name) const {
  const fs::path repo = new_repo(name);
  write(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

void GitRepos::write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

GitArgvLog::GitArgvLog(const fs::path& folder) : log_(folder / "argv.log") {
  const fs::path script = folder / "git";
  // Each argument ends with a NUL byte, each vector with a lone \001.
  GitRepos::write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" + log_.string() +
                              "'\nprintf '\\001\\0' >> '" + log_.string() + "'\nexec /usr/bin/git \"$@\"\n");
  // The script must be executable before it can be run as Git.
  fs::permissions(script, fs::perms::owner_all);
  set_git_candidates_for_testing({script});
}

GitArgvLog::~GitArgvLog() { reset_git_candidates_for_testing(); }

std::vector<std::vector<std::string>> GitArgvLog::invocations() const {
  std::vector<std::vector<std::string>> all;
  std::ifstream in(log_, std::ios::binary);
  std::vector<std::string> current;
  // The bytes add\0--\0\001\0 give one vector, {"add", "--"}. If no Git has run, there is no file
  // and the result is empty.
  for (std::string arg; std::getline(in, arg, '\0');) {
    if (arg == "\001") {
      all.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(std::move(arg));
    }
  }
  return all;
}

std::vector<std::vector<std::string>> GitArgvLog::hardened_commands() const {
  const auto options = hardened_git_args();
  std::vector<std::vector<std::string>> commands;
  for (auto& argv : invocations()) {
    // The size check comes first because std::equal reads as many elements of argv as there are
    // options.
    if (argv.size() < options.size() || !std::equal(options.begin(), options.end(), argv.begin())) continue;
    commands.emplace_back(argv.begin() + static_cast<std::ptrdiff_t>(options.size()), argv.end());
  }
  return commands;
}

}  // namespace zorvik::git
