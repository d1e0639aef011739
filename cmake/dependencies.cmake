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
# Word documents: ZIP packages in memory and the XML parts with the byte range of every text node.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

# Libraries Debian also ships as static archives and that are small to carry are linked into the
# executables: the dynamic loader then has nothing to open, map or relocate for them at start.
# (ICU stays shared, its data archive alone being some 30 MB, and is opened on first use.)
function(zorvik_link_static target archive)
  find_library(ZORVIK_${archive}_ARCHIVE NAMES lib${archive}.a REQUIRED NO_CACHE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ZORVIK_${archive}_ARCHIVE} ${ARGN})
  else()
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${ZORVIK_${archive}_ARCHIVE})
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()
find_library(ZORVIK_ZLIB_ARCHIVE NAMES libz.a REQUIRED NO_CACHE)
zorvik_link_static(SQLite::SQLite3 sqlite3 ${ZORVIK_ZLIB_ARCHIVE} m Threads::Threads)
zorvik_link_static(PkgConfig::SODIUM sodium Threads::Threads)
zorvik_link_static(PkgConfig::RE2 re2 Threads::Threads)
zorvik_link_static(PkgConfig::ACL acl)

# Libraries the program opens on first use rather than at start: their headers, and the file
# name (SONAME) the dynamic loader knows each by.
function(zorvik_soname var library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed OR NOT dump MATCHES "SONAME +([^\n]+)")
    message(FATAL_ERROR "cannot read the SONAME of ${library}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
# ICU: base defines the functions it calls and forwards them to the library (base/icu_on_demand.cpp).
add_library(zorvik_icu_headers INTERFACE)
target_include_directories(zorvik_icu_headers INTERFACE ${ICU_INCLUDE_DIRS})
target_compile_options(zorvik_icu_headers INTERFACE ${ICU_CFLAGS_OTHER})
# libzip: the documents area defines the functions it calls and forwards them to the library
# (core/documents/zip_on_demand.cpp).
add_library(zorvik_zip_headers INTERFACE)
target_include_directories(zorvik_zip_headers INTERFACE ${LIBZIP_INCLUDE_DIRS})
list(GET LIBZIP_LINK_LIBRARIES 0 ZORVIK_LIBZIP_FILE)
zorvik_soname(ZORVIK_LIBZIP_SONAME "${ZORVIK_LIBZIP_FILE}")
add_library(zorvik_curl_headers INTERFACE)
target_include_directories(zorvik_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
zorvik_soname(ZORVIK_LIBCURL_SONAME "${CURL_LIBRARIES}")
add_library(zorvik_secret_headers INTERFACE)
target_include_directories(zorvik_secret_headers INTERFACE ${SECRET_INCLUDE_DIRS})
target_compile_options(zorvik_secret_headers INTERFACE ${SECRET_CFLAGS_OTHER})
list(GET SECRET_LINK_LIBRARIES 0 ZORVIK_LIBSECRET_FILE)
zorvik_soname(ZORVIK_LIBSECRET_SONAME "${ZORVIK_LIBSECRET_FILE}")
zorvik_soname(ZORVIK_LIBCRYPTO_SONAME "${OPENSSL_CRYPTO_LIBRARY}")
zorvik_soname(ZORVIK_LIBSSL_SONAME "${OPENSSL_SSL_LIBRARY}")
# GLib's key-file reader, for the freedesktop desktop entries of the installed applications.
pkg_check_modules(GLIB REQUIRED glib-2.0)
add_library(zorvik_glib_headers INTERFACE)
target_include_directories(zorvik_glib_headers INTERFACE ${GLIB_INCLUDE_DIRS})
find_library(ZORVIK_LIBGLIB_FILE NAMES glib-2.0 HINTS ${GLIB_LIBRARY_DIRS} REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBGLIB_SONAME "${ZORVIK_LIBGLIB_FILE}")
# GIO's file operations, for moving files to the freedesktop trash (its headers sit beside GLib's).
find_library(ZORVIK_LIBGIO_FILE NAMES gio-2.0 HINTS ${GLIB_LIBRARY_DIRS} REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBGIO_SONAME "${ZORVIK_LIBGIO_FILE}")
# Xlib and its XTEST extension, for the desktop-control tools (their headers are the system's own).
find_library(ZORVIK_LIBX11_FILE NAMES X11 REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBX11_SONAME "${ZORVIK_LIBX11_FILE}")
find_library(ZORVIK_LIBXTST_FILE NAMES Xtst REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBXTST_SONAME "${ZORVIK_LIBXTST_FILE}")
# The screen capture: XShm through libXext, and PNG encoding through libpng.
find_library(ZORVIK_LIBXEXT_FILE NAMES Xext REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBXEXT_SONAME "${ZORVIK_LIBXEXT_FILE}")
find_library(ZORVIK_LIBPNG_FILE NAMES png16 REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBPNG_SONAME "${ZORVIK_LIBPNG_FILE}")
# The sound server's client library, for the microphone.
pkg_check_modules(PULSE REQUIRED libpulse)
add_library(zorvik_pulse_headers INTERFACE)
target_include_directories(zorvik_pulse_headers INTERFACE ${PULSE_INCLUDE_DIRS})
find_library(ZORVIK_LIBPULSE_FILE NAMES pulse HINTS ${PULSE_LIBRARY_DIRS} REQUIRED NO_CACHE)
zorvik_soname(ZORVIK_LIBPULSE_SONAME "${ZORVIK_LIBPULSE_FILE}")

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
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
# WebKit's flags (through GLib's module loader) export every symbol of the program, for GTK's
# builder to find signal handlers by name, which we never ask of it. Exported, the desktop
# program carries a table of some 5,000 symbols that the loader reads at every start and that
# every library's symbol lookups search first.
get_target_property(ZORVIK_WEBKIT_LINK_OPTIONS PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM ZORVIK_WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic")
set_property(TARGET PkgConfig::WEBKIT PROPERTY INTERFACE_LINK_OPTIONS ${ZORVIK_WEBKIT_LINK_OPTIONS})

add_library(zorvik_shell_deps INTERFACE)
target_link_libraries(zorvik_shell_deps INTERFACE
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::X11
  PkgConfig::GIO)
