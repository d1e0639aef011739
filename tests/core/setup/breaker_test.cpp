// The runtime-corruption breaker: its threshold setting, read once, and the closed report that
// both commands answer.
#include <gtest/gtest.h>

#include "core/setup/breaker.h"
#include "core/setup/setup_commands_fixture.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

TEST(BreakerThreshold, ReadsADecimalFromOneToAHundredElseThree) {
  const struct {
    std::optional<std::string_view> value;
    std::uint32_t threshold;
  } cases[] = {{"5", 5},
               {"+7", 7},
               {"1", 1},
               {"100", 100},
               {"0", 3},
               {"101", 3},
               {"-1", 3},
               {" 5", 3},
               {"5 ", 3},
               {"five", 3},
               {"", 3},
               {"++5", 3},
               {"1234567890123456789012345", 3},
               {std::nullopt, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(setup::read_breaker_threshold(c.value), c.threshold) << c.value.value_or("unset");
}

// One process per test: the breaker is made at the first call and keeps the threshold it read.
TEST(BreakerCommands, AnswerClosedAndTheThresholdIsReadOnce) {
  ScopedEnv first("QUILLMERE_RUNTIME_CORRUPT_BREAKER_THRESHOLD", "9");
  const std::string closed = R"({"state":"closed","recentEvents":0,"trippedMsAgo":null,"willAutoResetInMs":null})";
  EXPECT_EQ(setup_outcome_text(run_setup_command("runtime_corrupt_breaker_state")), closed);
  ScopedEnv later("QUILLMERE_RUNTIME_CORRUPT_BREAKER_THRESHOLD", "42");
  EXPECT_EQ(setup_outcome_text(run_setup_command("runtime_corrupt_breaker_reset")), closed);
  EXPECT_EQ(setup::corrupt_breaker_threshold(), 9u);
}

}  // namespace
}  // namespace zorvik::test
