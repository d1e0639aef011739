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

# The desktop shell's libraries join here when the shell is built.
add_library(zorvik_shell_deps INTERFACE)
