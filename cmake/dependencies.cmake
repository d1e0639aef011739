# Every library is a Debian 12 package installed by .ci/run; nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)

add_library(zorvik_deps INTERFACE)
target_link_libraries(zorvik_deps INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl SQLite::SQLite3 Boost::headers
  PkgConfig::SODIUM PkgConfig::ICU PkgConfig::RE2 PkgConfig::SECRET PkgConfig::ACL)

# The desktop shell: GTK 3 windows with WebKitGTK web views, the tray indicator, X11 global
# shortcuts, and GLib's resource compiler for the compiled-in front end.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

add_library(zorvik_shell_deps INTERFACE)
target_link_libraries(zorvik_shell_deps INTERFACE
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::KEYBINDER PkgConfig::X11
  PkgConfig::GIO)
