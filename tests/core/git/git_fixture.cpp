#include "core/git/git_fixture.h"

#include <fstream>

#include "core/foundation/input_halt.h"

namespace zorvik::git {

namespace fs = std::filesystem;

GitRepos::GitRepos() { fs::create_directories(home); }

void GitRepoTest::TearDown() {
  if (input_halt::is_input_halted()) input_halt::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
}

test::ProcessResult GitRepos::git_result(const fs::path& folder, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/git", "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.env = std::map<std::string, std::string>{
      {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  return test::run_process(argv, options);
}

std::string GitRepos::git(const fs::path& folder, const std::vector<std::string>& args) const {
  auto result = git_result(folder, args);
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

}  // namespace zorvik::git
