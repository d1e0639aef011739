/*
 * Turns one desktop entry file into a DesktopEntry, or into none when it can't be read as one. The
 * bytes are read first under a size limit, then parsed in memory by GLib, and small helpers fetch
 * the keys one at a time, turning GLib's errors into absent values. GLib is called through the
 * table that glib() fills on first use; what it allocates is copied where needed and then freed.
 */
#include "platform/desktop_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "platform/on_demand_library.h"

namespace zorvik::platform {

namespace {

// The GLib calls, looked up when an entry is first read, so that a run that never lists
// applications never maps GLib. Called under the table's own names (see secret_service.cpp).
struct Glib {
// One member per function: its type comes from GLib's own declaration and its symbol is looked up
// by the same spelling, so the two can't drift apart.
#define ZORVIK_GLIB_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBGLIB_SONAME, #name))
  ZORVIK_GLIB_FUNCTION(g_key_file_new);
  ZORVIK_GLIB_FUNCTION(g_key_file_free);
  ZORVIK_GLIB_FUNCTION(g_key_file_load_from_data);
  ZORVIK_GLIB_FUNCTION(g_key_file_has_group);
  ZORVIK_GLIB_FUNCTION(g_key_file_has_key);
  ZORVIK_GLIB_FUNCTION(g_key_file_get_string);
  ZORVIK_GLIB_FUNCTION(g_key_file_get_boolean);
  ZORVIK_GLIB_FUNCTION(g_key_file_get_string_list);
  ZORVIK_GLIB_FUNCTION(g_free);
  ZORVIK_GLIB_FUNCTION(g_strfreev);
  ZORVIK_GLIB_FUNCTION(g_error_free);
#undef ZORVIK_GLIB_FUNCTION
};

// The static is built on the first call, and threads that arrive meanwhile wait until it is
// complete.
const Glib& glib() {
  static const Glib table;
  return table;
}

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* f) const { glib().g_key_file_free(f); }
};

// Reads at most `limit` + 1 bytes of a regular file; none when it is not one or cannot be read.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could turn it
  // away; O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The extra byte lets the caller tell a file of just the limit from a larger one: with a limit
    // of 65536, having 65537 bytes means too large. The size from fstat isn't used, as it may
    // change during the read.
    std::string bytes(limit + 1, '\0');
    std::size_t have = 0;
    bool failed = false;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (!failed) {
      bytes.resize(have);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// A key that is present but can't be converted, for instance because of invalid UTF-8, gives null
// and an error, and so reads as absent.
std::optional<std::string> get_string(GKeyFile* file, const char* key) {
  if (!glib().g_key_file_has_key(file, kGroup, key, nullptr)) return std::nullopt;
  GError* error = nullptr;
  gchar* value = glib().g_key_file_get_string(file, kGroup, key, &error);
  if (error) glib().g_error_free(error);
  if (!value) return std::nullopt;
  std::string out(value);
  glib().g_free(value);
  return out;
}

// A boolean that is absent or not "true"/"false" reads as false.
bool get_boolean(GKeyFile* file, const char* key) {
  if (!glib().g_key_file_has_key(file, kGroup, key, nullptr)) return false;
  GError* error = nullptr;
  const gboolean value = glib().g_key_file_get_boolean(file, kGroup, key, &error);
  if (error) {
    glib().g_error_free(error);
    return false;
  }
  return value != FALSE;
}

std::vector<std::string> get_list(GKeyFile* file, const char* key) {
  std::vector<std::string> out;
  if (!glib().g_key_file_has_key(file, kGroup, key, nullptr)) return out;
  GError* error = nullptr;
  gsize length = 0;
  gchar** items = glib().g_key_file_get_string_list(file, kGroup, key, &length, &error);
  if (error) glib().g_error_free(error);
  if (!items) return out;
  // Copied out first, since g_strfreev frees the strings together with their array.
  for (gsize i = 0; i < length; ++i) out.emplace_back(items[i]);
  glib().g_strfreev(items);
  return out;
}

}  // namespace

std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path) {
  auto bytes = read_bounded(path, kDesktopEntryMaxBytes);
  if (!bytes || bytes->size() > kDesktopEntryMaxBytes) return std::nullopt;
  std::unique_ptr<GKeyFile, KeyFileFree> file(glib().g_key_file_new());
  GError* error = nullptr;
  if (!glib().g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE, &error)) {
    if (error) glib().g_error_free(error);
    return std::nullopt;
  }
  if (!glib().g_key_file_has_group(file.get(), kGroup)) return std::nullopt;
  DesktopEntry entry;
  // g_key_file_get_string reads the key without a locale suffix: the unlocalised name.
  entry.name = get_string(file.get(), "Name");
  entry.type = get_string(file.get(), "Type").value_or("");
  entry.no_display = get_boolean(file.get(), "NoDisplay");
  entry.hidden = get_boolean(file.get(), "Hidden");
  entry.terminal = get_boolean(file.get(), "Terminal");
  entry.categories = get_list(file.get(), "Categories");
  return entry;
}

}  // namespace zorvik::platform
