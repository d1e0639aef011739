// This process's own executable and replacing the running program with another one under the
// same process id. Used by the process entry to hand the desktop application to its executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zorvik::platform {

// The folder of the executable this process runs, links resolved.
std::expected<std::filesystem::path, std::error_code> executable_folder();

// Runs `program` in place of this one with `args` (args[0] included) and the same environment;
// the process id, open standard streams and signal dispositions carry over. Returns only when
// that fails, with the reason.
// The arguments this process was started with (argv[0] included), as the kernel keeps them.
std::expected<std::vector<std::string>, std::error_code> process_arguments();

std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zorvik::platform
