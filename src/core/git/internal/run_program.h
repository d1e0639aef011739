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
                                GitTimeout timeout, const std::filesystem::path& folder,
                                std::size_t keep_stdout_bytes);

}  // namespace zorvik::git::detail
