/*
 * Builds the bwrap command line for one boxed command and checks beforehand that such a box can be
 * made. The probe in command_box_support() and the real plan in plan_box() start from the same
 * base options, so the probe exercises the namespaces and mounts a real box relies on. plan_box()
 * then appends mounts that cover folders and bus sockets, adds a filtered session bus if the
 * environment names one, and ends with the command itself. Planning starts no process, but it may
 * create a folder on disk, which remove_box_folder() deletes after the run. The only state kept
 * between calls is the remembered success of the probe.
 */
#include "platform/command_box.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/error.h"
#include "platform/child_process.h"

namespace zorvik::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::chrono::seconds kProbeLimit{10};

// The first line of a small kernel setting file, or empty when it cannot be read.
std::string kernel_setting(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The first matching entry wins. The length test comes first so that indexing at name.size() stays
// inside the entry. "NAME=" gives an empty string rather than none, so callers test for both.
std::optional<std::string> environment_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bus address value with its %-escapes decoded; none for a broken escape.
std::optional<std::string> unescape_bus_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // A '%' needs two more characters: "%2" at the end of the value is refused, while "%2f" gives
    // 2 * 16 + 15 = 47, a '/'.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hex_digit(value[i + 1]);
    const int low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Inverse of unescape_bus_value(). Bytes such as ',' and ';' separate parts of an address, so a
// path holding them must be escaped to stay one value; a space becomes "%20".
std::string escape_bus_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex; as
    // unsigned, 0xC3 gives "%c3".
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '_' || c == '-' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Compares whole path components, so /home/ab is not within /home/a, and a folder counts as within
// itself. Links are not resolved here; callers pass canonical paths.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The options every box gets, up to where the caller's own begin.
std::vector<std::string> base_box_options() {
  // bwrap applies mount options in the order given: the root bind comes first, so that /dev, /proc
  // and whatever plan_box() adds later lie on top of it.
  return {std::string(kBoxProgram),
          "--unshare-pid",
          "--die-with-parent",
          "--new-session",
          "--bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--proc",
          "/proc"};
}

// Empty when none of these settings stands in the way. A setting file that is absent reads as
// empty and so matches neither "0" nor "1".
std::string setting_advice() {
  if (kernel_setting("/proc/sys/kernel/unprivileged_userns_clone") == "0")
    return "the kernel setting kernel.unprivileged_userns_clone is 0; set it to 1 (sysctl "
           "kernel.unprivileged_userns_clone=1) to let commands run";
  if (kernel_setting("/proc/sys/user/max_user_namespaces") == "0")
    return "the kernel setting user.max_user_namespaces is 0; raise it (sysctl user.max_user_namespaces=15000) to "
           "let commands run";
  if (kernel_setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
    return "AppArmor forbids unprivileged user namespaces (kernel.apparmor_restrict_unprivileged_userns is 1); "
           "allow them for " +
           std::string(kBoxProgram) + " to let commands run";
  return {};
}

}  // namespace

// Entries are split at ';' and their key=value pairs at ','. For example
// "unix:path=/run/user/1000/bus,guid=ab" yields /run/user/1000/bus, the guid being ignored.
// Entries are alternatives a client may try, so one that cannot be hidden fails the whole address.
std::expected<std::vector<std::string>, std::string> session_bus_socket_paths(std::string_view address) {
  std::vector<std::string> paths;
  while (!address.empty()) {
    const std::size_t end = address.find(';');
    const std::string_view entry = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    const std::string_view transport = entry.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    std::optional<std::string> path;
    bool hideable = transport == "unix";
    while (hideable && !rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t equals = pair.find('=');
      const std::string_view key = pair.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      if (key == "path") {
        path = unescape_bus_value(value);
        if (!path || path->empty() || path->front() != '/') hideable = false;
      } else if (key == "abstract" || key == "tmpdir" || key == "dir" || key == "runtime") {
        hideable = false;
      }
    }
    // Also refuses a unix entry that carries no path at all.
    if (!hideable || !path)
      return std::unexpected("the session bus address " + std::string(entry) +
                             " is not a socket file, so a command's box cannot keep it from the command");
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::expected<void, std::string> command_box_support() {
  static std::atomic<bool> supported{false};
  if (supported.load(std::memory_order_acquire)) return {};
  for (const auto program : {kBoxProgram, kBusFilterProgram}) {
    if (::access(std::string(program).c_str(), X_OK) != 0)
      return std::unexpected("commands run in a box, which needs " + std::string(program) +
                             " (Debian packages bubblewrap and xdg-dbus-proxy); it is not installed");
  }
  // The settings restrict unprivileged users, so root goes straight to the probe.
  if (::geteuid() != 0) {
    if (auto advice = setting_advice(); !advice.empty())
      return std::unexpected("commands cannot be given their box: " + advice);
  }
  ChildSpec spec;
  spec.argv = base_box_options();
  for (const auto* word : {"--", "/bin/true"}) spec.argv.emplace_back(word);
  // An empty list, not an unset one: unset would hand the probe this process's own environment.
  spec.environment = std::vector<std::string>{};
  spec.stderr_mode = ChildStream::pipe;
  auto ran = run_child(spec, {}, {}, std::chrono::steady_clock::now() + kProbeLimit);
  if (!ran) return std::unexpected("the command box could not be tried: " + ran.error().message());
  // A probe ended by a signal has code -1 and so counts as a failure too.
  if (ran->exit.code != 0) {
    std::string said = ran->err.substr(0, 400);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    std::string advice = setting_advice();
    return std::unexpected("commands cannot be given their box (" + std::string(kBoxProgram) + " said: " + said + ")" +
                           (advice.empty() ? std::string() : "; " + advice));
  }
  supported.store(true, std::memory_order_release);
  return {};
}

std::expected<BoxPlan, std::string> plan_box(const std::vector<std::string>& command_argv,
                                             const std::vector<std::string>& environment,
                                             const fs::path& working_folder, const BoxSpec& spec) {
  BoxPlan plan;
  plan.argv = base_box_options();
  std::vector<fs::path> hidden;
  for (const auto& folder : spec.hidden_folders) {
    if (folder.empty() || !folder.is_absolute()) continue;
    std::error_code error;
    // Links are resolved so that the cover lands on the real folder and the is_within() tests
    // below compare like with like. A folder that does not exist has nothing to hide.
    const fs::path real = fs::canonical(folder, error);
    if (error || !fs::is_directory(real, error)) continue;
    hidden.push_back(real);
    plan.argv.emplace_back("--tmpfs");
    plan.argv.push_back(real.string());
    // Placed while the covering folder can still take their mount points.
    for (const auto& shown : spec.shown_read_only) {
      const fs::path shown_real = fs::canonical(shown, error);
      // Showing the hidden folder itself would undo its cover, and a link that leads out of the
      // folder resolves to a place this cover does not affect.
      if (error || !is_within(shown_real, real) || shown_real == real) continue;
      for (const auto* option : {"--ro-bind", shown_real.c_str(), shown_real.c_str()}) plan.argv.emplace_back(option);
    }
    plan.argv.emplace_back("--remount-ro");
    plan.argv.push_back(real.string());
  }
  auto hide_socket = [&](const std::string& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return;
    // A socket under a hidden folder is already covered, and that folder is read-only by now, so
    // no mount point could be made in it.
    for (const auto& folder : hidden)
      if (is_within(real, folder)) return;
    for (const auto* word : {"--ro-bind", "/dev/null"}) plan.argv.emplace_back(word);
    plan.argv.push_back(real.string());
  };

  plan.environment.reserve(environment.size());
  for (const auto& entry : environment) {
    // The real bus address is dropped here; a replacement naming the filter's socket is added
    // below only when there was an address to filter.
    if (!entry.starts_with(std::string(kBusVariable) + "=")) plan.environment.push_back(entry);
  }
  // The user's service manager's bus is found at this fixed place even without the variable.
  if (const auto runtime = environment_value(environment, "XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    struct stat facts {};
    const std::string user_bus = *runtime + "/bus";
    if (::stat(user_bus.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode)) hide_socket(user_bus);
  }
  const auto address = environment_value(environment, kBusVariable);
  if (address && !address->empty()) {
    auto sockets = ZORVIK_TRY(session_bus_socket_paths(*address));
    for (const auto& socket : sockets) hide_socket(socket);

    fs::path base = "/tmp";
    if (const auto runtime = environment_value(environment, "XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
      std::error_code error;
      if (fs::path(*runtime).is_absolute() && fs::is_directory(*runtime, error)) base = *runtime;
    }
    std::string folder_template = (base / "zorvik-box-XXXXXX").string();
    // mkdtemp() replaces the X's in the string itself and makes the folder with owner-only access.
    // This is the last step that can return an error, so a failed plan leaves no folder behind.
    if (::mkdtemp(folder_template.data()) == nullptr)
      return std::unexpected("make the folder of the command's bus filter in " + base.string() + ": " +
                             std::error_code(errno, std::system_category()).message());
    plan.bus_folder = folder_template;
    const std::string socket = (plan.bus_folder / "bus").string();
    plan.filter_argv = {std::string(kBusFilterProgram), "--fd=" + std::to_string(kBoxSyncDescriptor), *address, socket,
                        "--filter"};
    for (const auto name : kBoxBusNames) plan.filter_argv.push_back("--talk=" + std::string(name));
    plan.environment.push_back(std::string(kBusVariable) + "=unix:path=" + escape_bus_value(socket));
    plan.argv.emplace_back("--sync-fd");
    plan.argv.push_back(std::to_string(kBoxSyncDescriptor));
  }
  if (!working_folder.empty()) {
    plan.argv.emplace_back("--chdir");
    plan.argv.push_back(working_folder.string());
  }
  // Ends bwrap's own options, so a command word starting with '-' is not read as one of them.
  plan.argv.emplace_back("--");
  plan.argv.insert(plan.argv.end(), command_argv.begin(), command_argv.end());
  return plan;
}

void remove_box_folder(const fs::path& bus_folder) {
  // With an empty path the next removal would hit a file named "bus" in the current folder.
  if (bus_folder.empty()) return;
  std::error_code ignored;
  // The socket goes first, because fs::remove() deletes a folder only when it is empty.
  fs::remove(bus_folder / "bus", ignored);
  fs::remove(bus_folder, ignored);
}

}  // namespace zorvik::platform
