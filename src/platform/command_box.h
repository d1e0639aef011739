// The box every contained command starts in: a new PID namespace (the kernel ends every process
// in it when the box's first process or this process dies, so nothing outlives the box), the
// user's files as they are except the folders the caller hides (each covered by an empty
// read-only folder), a minimal /dev, a /proc of the box alone, no terminal of this process, and
// the session bus only through a filter that lets ordinary desktop calls pass and keeps the
// Secret Service and the keyring daemon out of reach.
//
// The box is made by Debian's bubblewrap; the bus filter is Debian's xdg-dbus-proxy, one per
// box, which ends with its box. Where user namespaces are off, no box can be made and nothing
// runs: command_box_support() says which setting forbids it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::platform {

inline constexpr std::string_view kBoxProgram = "/usr/bin/bwrap";
inline constexpr std::string_view kBusFilterProgram = "/usr/bin/xdg-dbus-proxy";

// The bus names a boxed command may call: desktop notifications, showing a file in the file
// manager and the settings store. Nothing else on the session bus is reachable: not the Secret
// Service or the keyring daemon, nor services that act outside the box on a caller's behalf (the
// user's service manager starts processes, GIO's virtual file system daemons open files by path,
// the accessibility bus reads and presses other windows' controls, this program's included).
inline constexpr std::string_view kBoxBusNames[] = {
    "org.freedesktop.Notifications",
    "org.freedesktop.FileManager1",
    "ca.desrt.dconf",
};

// What the caller keeps from the command besides what every box hides.
struct BoxSpec {
  // Folders the command must not read or change; each one that exists is covered by an empty
  // read-only folder inside the box. Relative or empty entries are ignored.
  std::vector<std::filesystem::path> hidden_folders;
  // Files or folders inside a hidden folder that the command is shown, read-only, at the same
  // place (the copy of a program the command is to run, say). Others are ignored.
  std::vector<std::filesystem::path> shown_read_only;
};

// Whether a box can be made on this machine: the programs are there and the kernel lets this
// user make one (checked by making one). The message names what is missing, or the setting that
// forbids it. A success is remembered for the life of the process; a failure is checked again.
std::expected<void, std::string> command_box_support();

// Everything a start needs, prepared before any fork.
struct BoxPlan {
  // The box program and its options; the command's own argv follows "--" at the end.
  std::vector<std::string> argv;
  // The bus filter's argv; empty when the command gets no session bus.
  std::vector<std::string> filter_argv;
  // The command's environment, its session bus address naming the filter's socket.
  std::vector<std::string> environment;
  // The owner-only folder of the filter's socket; removed with remove_box_folder() after the run.
  std::filesystem::path bus_folder;
};

// The descriptor number the box and the bus filter share their life through: the filter writes
// one byte on it once it listens and ends when the box, which holds the other end, has ended.
inline constexpr int kBoxSyncDescriptor = 3;

// Plans the box of one command. Fails when the environment's session bus cannot be hidden from
// the command (an abstract or network address), or the filter's folder cannot be made.
std::expected<BoxPlan, std::string> plan_box(const std::vector<std::string>& command_argv,
                                             const std::vector<std::string>& environment,
                                             const std::filesystem::path& working_folder, const BoxSpec& spec);

// Removes the filter's folder and its socket; nothing when the plan has none.
void remove_box_folder(const std::filesystem::path& bus_folder);

// The socket paths of a session bus address ("unix:path=..." entries, %-escapes decoded); fails
// for an address whose transport a box cannot hide (abstract sockets, TCP, ...).
std::expected<std::vector<std::string>, std::string> session_bus_socket_paths(std::string_view address);

}  // namespace zorvik::platform
