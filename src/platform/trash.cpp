#include "platform/trash.h"

#include <gio/gio.h>

#include "platform/on_demand_library.h"

namespace zorvik::platform {

namespace {

// The GIO calls, looked up on the first trashing (see desktop_entry.cpp); the GObject and GLib
// functions are found through libgio's own dependencies.
struct Gio {
#define ZORVIK_GIO_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBGIO_SONAME, #name))
  ZORVIK_GIO_FUNCTION(g_file_new_for_path);
  ZORVIK_GIO_FUNCTION(g_file_trash);
  ZORVIK_GIO_FUNCTION(g_object_unref);
  ZORVIK_GIO_FUNCTION(g_error_free);
#undef ZORVIK_GIO_FUNCTION
};

const Gio& gio() {
  static const Gio table;
  return table;
}

}  // namespace

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  const Gio& g = gio();
  GFile* file = g.g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean trashed = g.g_file_trash(file, nullptr, &error);
  g.g_object_unref(file);
  if (trashed) return {};
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g.g_error_free(error);
  return std::unexpected(std::move(message));
}

}  // namespace zorvik::platform
