// Small reads of process-wide operating-system facts: environment, wall clock, identity.
// The portable modules reach the OS only through the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The value of an environment variable, or none when it is not set. Above this layer only the
// configuration module (core/foundation/service_config.h) reads a variable by name, and the test
// seams theirs: the program's own settings are the module's, and the operating system's variables
// are read through os_variable.
std::optional<std::string> env_var(const char* name);

// The operating system's variables the program honours, one name each.
enum class OsVariable : std::uint8_t {
  home,               // HOME
  user_profile,       // USERPROFILE, a home folder named the Windows way, honoured after HOME
  fixed_user_home,    // CFFIXED_USER_HOME, one more name a home folder may be known by
  search_path,        // PATH
  temporary_folder,   // TMPDIR
  display,            // DISPLAY
  wayland_display,    // WAYLAND_DISPLAY
  session_type,       // XDG_SESSION_TYPE
  data_home,          // XDG_DATA_HOME
  data_dirs,          // XDG_DATA_DIRS
  runtime_dir,        // XDG_RUNTIME_DIR
  session_bus,        // DBUS_SESSION_BUS_ADDRESS
  trusted_cert_file,  // SSL_CERT_FILE, as OpenSSL reads it
  trusted_cert_dir,   // SSL_CERT_DIR, as OpenSSL reads it
  time_zone,          // TZ
  zone_info_dir,      // TZDIR
  sound_server,       // PULSE_SERVER
};
std::string_view os_variable_name(OsVariable variable);
// The variable as set, or none: read afresh on every call (a test sets its own per case), and
// with no rule applied, so each caller keeps its own (an empty or relative value, say).
std::optional<std::string> os_variable(OsVariable variable);
// WAYLAND_DISPLAY is set and not empty, or XDG_SESSION_TYPE is "wayland": synthetic input and
// screen capture through X then reach X clients only.
bool wayland_session();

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
