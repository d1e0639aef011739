// The process run under run_git, for any program: the trusted Git in the program, another one in
// the tests' variant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/git/runner.h"

namespace zorvik::git::detail {

// `keep_stdout_bytes` above 0 keeps standard output whole up to that size (HardenedRun).
Result<HardenedRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                GitTimeout timeout, const std::filesystem::path& folder, std::size_t keep_stdout_bytes);

// Options put after the hardened ones: none in the program; in the tests' variant, the trust of
// the test remote while a test has set it.
std::vector<std::string> remote_test_options();

}  // namespace zorvik::git::detail
