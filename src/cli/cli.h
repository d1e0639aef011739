// The command-line gate and its table of flags: refuses command-line actions outside its table of flags,
// runs the first flag of the table that is present, or hands the process to the desktop
// application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::cli {

using Args = std::vector<std::string>;

// (found, index of the first element equal to `flag`).
std::pair<bool, std::size_t> find_cli_flag(const Args& args, std::string_view flag);
void refuse_cli_action(std::string_view action);

// The flags of the table, in the order they are looked for.
std::vector<std::string_view> allowed_flags();

// The exit code of a command-line run, or none when the desktop application should start. A
// run whose output could not be written to standard output says so and exits with 1.
std::optional<int> run_cli(const Args& args);

// Closes a data folder left open to other users, with one line saying so, before a run that
// reads or writes state; a refused run and the smoke check leave the folder as it is.
void close_data_folder_if_open();

// Hands the process (same id, same arguments) to the desktop application's executable, which
// ships beside this one; when it cannot be started, one line naming it and exit code 101.
[[noreturn]] void start_desktop_application(const Args& args);

int run_smoke_check();

}  // namespace zorvik::cli
