// This process's own executable and replacing the running program with another one under the
// same process id. Used by the process entry to hand the desktop application to its executable.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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
// The same with the environment given ("NAME=value" each) in place of this process's own, and
// only the standard streams open in the new program.
std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment);

// Before this process runs another program in its place: ends its own children whose name (as
// the kernel keeps it) begins with `name_prefix` (a termination request, and a kill for those
// still running after `grace`), and reaps them and every child that has already ended, so that
// the new program inherits no child it would never wait for. A child that a watcher of its own
// reaps meanwhile is left to it.
void end_child_processes(std::string_view name_prefix, std::chrono::milliseconds grace);

// At a program's start: a child this process already has can only be one that an earlier program
// in this same process left (a restart runs the program again in place; a child a library started
// while the earlier one ended its own is not among those ended), and nothing here would ever wait
// for it. Each such child is reaped on a thread of its own once it ends, so none stays defunct;
// children started later are left to whoever starts them.
void reap_inherited_children();

// Whether the process is this one, or a child of this one whose name (as the kernel keeps it)
// begins with `child_name_prefix`: the windows and the helper processes this program made
// itself, known by the process table rather than by any name a path may carry.
bool is_self_or_own_child_named(pid_t pid, std::string_view child_name_prefix);

// Once start-up is over: gives the heap's free pages back to the kernel and lets go of the
// executable's read-only pages (its code and constants), most of which only start-up ran or the
// kernel mapped in around what it ran. They stay in the file's page cache, and what the process
// still runs comes back on first use; no written page (data, relocated constants) is touched.
// Returns the bytes of the executable's read-only pages that were let go.
std::size_t release_start_up_memory();

}  // namespace zorvik::platform
