#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace zorvik::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view os_variable_name(OsVariable variable) {
  switch (variable) {
    case OsVariable::home:
      return "HOME";
    case OsVariable::user_profile:
      return "USERPROFILE";
    case OsVariable::fixed_user_home:
      return "CFFIXED_USER_HOME";
    case OsVariable::search_path:
      return "PATH";
    case OsVariable::temporary_folder:
      return "TMPDIR";
    case OsVariable::display:
      return "DISPLAY";
    case OsVariable::wayland_display:
      return "WAYLAND_DISPLAY";
    case OsVariable::session_type:
      return "XDG_SESSION_TYPE";
    case OsVariable::data_home:
      return "XDG_DATA_HOME";
    case OsVariable::data_dirs:
      return "XDG_DATA_DIRS";
    case OsVariable::runtime_dir:
      return "XDG_RUNTIME_DIR";
    case OsVariable::session_bus:
      return "DBUS_SESSION_BUS_ADDRESS";
    case OsVariable::trusted_cert_file:
      return "SSL_CERT_FILE";
    case OsVariable::trusted_cert_dir:
      return "SSL_CERT_DIR";
    case OsVariable::time_zone:
      return "TZ";
    case OsVariable::zone_info_dir:
      return "TZDIR";
    case OsVariable::sound_server:
      return "PULSE_SERVER";
  }
  return {};
}

std::optional<std::string> os_variable(OsVariable variable) {
  // Every name above is a literal, so its view ends in a terminating zero.
  const std::string_view name = os_variable_name(variable);
  if (name.empty()) return std::nullopt;
  return env_var(name.data());
}

bool wayland_session() {
  const auto wayland = os_variable(OsVariable::wayland_display);
  return (wayland && !wayland->empty()) || os_variable(OsVariable::session_type) == "wayland";
}

void unset_env_var(const char* name) { ::unsetenv(name); }

namespace {

std::mutex own_names_mutex;
std::vector<std::string>& own_names() {
  static auto* names = new std::vector<std::string>;  // read by threads that outlive statics
  return *names;
}

}  // namespace

void set_own_env_var(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  std::lock_guard lock(own_names_mutex);
  if (::setenv(name, value, 0) == 0) own_names().emplace_back(name);
}

std::vector<std::string> child_environment() {
  std::lock_guard lock(own_names_mutex);
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool own = false;
    for (const auto& n : own_names()) own = own || n == name;
    if (!own) out.emplace_back(text);
  }
  return out;
}

const std::vector<std::string>& command_environment() {
  // Built under the one-time initialisation of a function-local static; kept for the life of
  // the process (threads that outlive statics may still read it).
  static const auto* snapshot = new std::vector<std::string>([] {
    std::vector<std::string> out;
    for (auto& entry : child_environment()) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      const std::string_view name = std::string_view(entry).substr(0, equals);
      if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
      out.push_back(std::move(entry));
    }
    return out;
  }());
  return *snapshot;
}

std::optional<std::string> command_environment_value(std::string_view name) {
  for (const auto& entry : command_environment()) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string os_version_text() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string machine_architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::int64_t process_id() { return static_cast<std::int64_t>(getpid()); }

std::int64_t thread_id() { return static_cast<std::int64_t>(gettid()); }

}  // namespace zorvik::platform

#include <pthread.h>

namespace zorvik::platform {
void set_current_thread_name(std::string_view name) {
  std::size_t cut = name.size() < 15 ? name.size() : 15;
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  const std::string shortened(name.substr(0, cut));
  pthread_setname_np(pthread_self(), shortened.c_str());
}
}  // namespace zorvik::platform

#include <sched.h>

namespace zorvik::platform {
CurrentProcessorPin::CurrentProcessorPin() {
  cpu_set_t earlier;
  CPU_ZERO(&earlier);
  const int current = sched_getcpu();
  if (current < 0 || current >= CPU_SETSIZE || sched_getaffinity(0, sizeof earlier, &earlier) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(current, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&earlier);
  earlier_.assign(bytes, bytes + sizeof earlier);
}

CurrentProcessorPin::~CurrentProcessorPin() {
  if (earlier_.size() != sizeof(cpu_set_t)) return;
  cpu_set_t earlier;
  std::memcpy(&earlier, earlier_.data(), sizeof earlier);
  sched_setaffinity(0, sizeof earlier, &earlier);
}
}  // namespace zorvik::platform
