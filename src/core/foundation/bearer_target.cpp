// The account credential's store target, alone in its file: the tests' build compiles it a second
// time with its per-test suffix, and nothing else with it.
#include <string>
#include <string_view>

#include "core/foundation/local_tool_credentials.h"
#ifdef ZORVIK_TEST_SEAMS
#include "platform/system.h"
#endif

namespace zorvik::foundation {

namespace {
constexpr std::string_view kFixedBearerTarget = "ai.zorvik.studio.bearer";
}  // namespace

std::string bearer_target() {
#ifdef ZORVIK_TEST_SEAMS
  if (auto suffix = platform::env_var(test_seams::kTestAccountTargetVariable); suffix && !suffix->empty())
    return std::string(kFixedBearerTarget) + "." + *suffix;
#endif
  return std::string(kFixedBearerTarget);
}

}  // namespace zorvik::foundation
