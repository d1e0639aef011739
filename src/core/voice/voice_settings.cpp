// The connect limit, which the tests' build may shorten.
#include <atomic>
#include <chrono>
#include <optional>

#include "core/voice/voice_session.h"

namespace zorvik::voice {

#ifdef ZORVIK_TEST_SEAMS
namespace {
std::atomic<long long> connect_limit_override{-1};
}  // namespace

namespace test_seams {
void set_connect_limit(std::optional<std::chrono::milliseconds> limit) {
  connect_limit_override = limit ? limit->count() : -1;
}
}  // namespace test_seams

std::chrono::milliseconds connect_limit() {
  const long long override_ms = connect_limit_override.load();
  if (override_ms >= 0) return std::chrono::milliseconds(override_ms);
  return kConnectLimit;
}
#else
std::chrono::milliseconds connect_limit() { return kConnectLimit; }
#endif

}  // namespace zorvik::voice
