// The public key every release manifest must be signed with. It is built into the program (the
// CMake cache entry ZORVIK_UPDATER_PUBLIC_KEY: the base64 of the two-line public-key text), so
// that nothing that can set the program's environment can swap the key and have a forged
// release installed. A build without a key installs nothing. Only the testing variant takes
// another key: the tests sign with a key pair they make at run time.
#pragma once

#include <optional>
#include <string>

namespace zorvik::updates {

// The built-in key's text (base64); none when the build has none.
std::optional<std::string> release_key_text();

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// In place of the built-in key (none: no key) until reset; whole-process tests give it through
// ZORVIK_TEST_UPDATER_PUBKEY, read on every call while no setter is in force.
void set_release_key(std::optional<std::string> base64_text);
void reset_release_key();
inline constexpr const char* kTestReleaseKeyVariable = "ZORVIK_TEST_UPDATER_PUBKEY";
}  // namespace test_seams
#endif

}  // namespace zorvik::updates
