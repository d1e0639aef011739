#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvik::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void unset_env_var(const char* name) { ::unsetenv(name); }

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
