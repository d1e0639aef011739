// The fixed place of the Git executable; the tests' variant may name other places and run other
// programs by the same runner.
#include <mutex>
#include <system_error>

#include "core/git/internal/run_program.h"
#include "core/git/runner.h"

namespace zorvik::git {

namespace {

#ifdef ZORVIK_TEST_SEAMS
// Guards both the candidate list and the remote options below.
std::mutex candidates_mutex;
// Unset means the built-in place. A list that is set but empty means no place at all, and
// find_trusted_git then fails.
std::optional<std::vector<std::filesystem::path>> test_candidates;
std::vector<std::string> test_remote_options;
#endif

// Returns a copy, so the lock is released before the caller touches the file system and a setter
// cannot change the list during its loop.
std::vector<std::filesystem::path> git_candidates() {
#ifdef ZORVIK_TEST_SEAMS
  std::lock_guard lock(candidates_mutex);
  if (test_candidates) return *test_candidates;
#endif
  return {"/usr/bin/git"};
}

}  // namespace

Result<std::filesystem::path> find_trusted_git() {
  for (const auto& candidate : git_candidates()) {
    std::error_code error;
    // The error_code overload does not throw: a missing or inaccessible path just counts as no
    // match and the loop goes on. Symbolic links are followed, so a link to a regular file is
    // accepted.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return fail(tool_error_new("git_not_found", "a trusted fixed Git executable was not found"));
}

namespace detail {

std::vector<std::string> remote_test_options() {
#ifdef ZORVIK_TEST_SEAMS
  std::lock_guard lock(candidates_mutex);
  return test_remote_options;
#else
  return {};
#endif
}

}  // namespace detail

#ifdef ZORVIK_TEST_SEAMS
void set_test_remote_for_testing(const std::filesystem::path& ca_file, const std::string& host) {
  std::lock_guard lock(candidates_mutex);
  test_remote_options = {"-c", "http.sslCAInfo=" + ca_file.string(), "-c",
                         "http.curloptResolve=" + host + ":443:127.0.0.1"};
}

void reset_test_remote_for_testing() {
  std::lock_guard lock(candidates_mutex);
  test_remote_options.clear();
}

void set_git_candidates_for_testing(std::vector<std::filesystem::path> candidates) {
  std::lock_guard lock(candidates_mutex);
  test_candidates = std::move(candidates);
}

void reset_git_candidates_for_testing() {
  std::lock_guard lock(candidates_mutex);
  test_candidates.reset();
}

Result<GitCommandOutput> run_program_for_testing(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, GitTimeout timeout,
                                                 const std::filesystem::path& folder) {
  auto run = ZORVIK_TRY(detail::run_program(program, args, timeout, folder, 0));
  return std::move(run.output);
}
#endif

}  // namespace zorvik::git
