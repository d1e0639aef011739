/*
 * Picks the release key by precedence: in the testing variant a key set by a test comes first,
 * then the environment variable, then the compiled-in constant; other builds compile just the
 * last. An empty variable or constant counts as no key.
 */
#include "core/updates/release_key.h"

#include <mutex>

#ifdef ZORVIK_TEST_SEAMS
#include "platform/system.h"
#endif

namespace zorvik::updates {

namespace {

std::optional<std::string> built_in() {
  constexpr std::string_view kBuiltIn = ZORVIK_BUILTIN_RELEASE_KEY;
  if (kBuiltIn.empty()) return std::nullopt;
  return std::string(kBuiltIn);
}

#ifdef ZORVIK_TEST_SEAMS
std::mutex g_mutex;
// Separate from `g_key`, since an override with no key must still hide the other sources.
bool g_overridden = false;
std::optional<std::string> g_key;
#endif

}  // namespace

std::optional<std::string> release_key_text() {
#ifdef ZORVIK_TEST_SEAMS
  {
    std::lock_guard lock(g_mutex);
    if (g_overridden) return g_key;
  }
  if (auto from_test = platform::env_var(test_seams::kTestReleaseKeyVariable)) {
    if (from_test->empty()) return std::nullopt;
    return from_test;
  }
#endif
  return built_in();
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_release_key(std::optional<std::string> base64_text) {
  std::lock_guard lock(g_mutex);
  g_overridden = true;
  g_key = std::move(base64_text);
}
void reset_release_key() {
  std::lock_guard lock(g_mutex);
  g_overridden = false;
  g_key.reset();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::updates
