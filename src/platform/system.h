// Small reads of process-wide operating-system facts: environment, wall clock, identity.
// The portable modules reach the OS only through the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The value of an environment variable, or none when it is not set.
std::optional<std::string> env_var(const char* name);
// Removes an environment variable from this process (and so from the children it starts).
void unset_env_var(const char* name);
// Sets an environment variable for this process alone, unless it is set already (a value the
// user gave stands and is passed on as before): children started through child_process, or
// with child_environment(), do not inherit it. Called at start, before other threads run.
void set_own_env_var(const char* name, const char* value);
// The environment a child process gets ("NAME=value" each): this process's own without the
// variables set_own_env_var set.
std::vector<std::string> child_environment();
// The environment of every command the assistant runs for the user: child_environment() taken
// once, at first use, without PWD, OLDPWD, SHLVL and "_" (they describe this process's shell,
// not the command's), and never taken again: later changes to this process's environment reach
// neither the commands nor the PATH lookups. Nothing this process holds (tokens, keys) is in it,
// since none of that is ever put into the environment.
const std::vector<std::string>& command_environment();
// The value of a variable in that snapshot (names compared exactly), or none.
std::optional<std::string> command_environment_value(std::string_view name);

// Kernel name, release and machine, for texts that report the host ("Linux 6.1.0 x86_64").
std::string os_version_text();

// The processor architecture the kernel reports ("x86_64", "aarch64").
std::string machine_architecture();

// The process id.
std::int64_t process_id();

// The kernel's id of the calling thread, unique among the live threads of the system.
std::int64_t thread_id();

// Names the calling thread; the name is cut to Linux's 15 bytes at a character boundary.
void set_current_thread_name(std::string_view name);

// Keeps the calling thread on the processor it runs on while the value lives, and gives it back
// the processors it had when the value is dropped; a thread started meanwhile inherits the one
// processor and keeps it. Does nothing when the processor cannot be told or kept.
class CurrentProcessorPin {
 public:
  CurrentProcessorPin();
  ~CurrentProcessorPin();
  CurrentProcessorPin(const CurrentProcessorPin&) = delete;
  CurrentProcessorPin& operator=(const CurrentProcessorPin&) = delete;

 private:
  std::vector<unsigned char> earlier_;  // the calling thread's earlier set; empty when not pinned
};
}  // namespace zorvik::platform
