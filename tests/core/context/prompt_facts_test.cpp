// A prompt's facts, worked out once, must say what each reader of the prompt would have said
// on its own: the alias matches, the image action and the normalized words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/context/image_intent.h"
#include "core/context/instructions/matching.h"
#include "core/context/instructions/registry.h"
#include "core/context/prompt_facts.h"
#include "support/test_support.h"

namespace zorvik::context {
namespace {

TEST(PromptFacts, AgreeWithEveryReaderOfThePrompt) {
  test::TempDir home;
  auto registry = open_instruction_registry_in(home.path() / ".zorvik-studio");
  ASSERT_TRUE(registry.has_value()) << registry.error().message;
  const std::vector<std::string> prompts = {
      "",
      "hello",
      "Please DELETE the old report",
      "Create Image!",
      "make a mockup, combine it",
      "create photo; remove   the background",
      "\u00C9DIT the LOGO \u2014 ÜBER-modify",
      "?!... -- ;",
  };
  for (const std::string& prompt : prompts) {
    const PromptFacts facts = read_prompt_facts(prompt, registry->records);
    EXPECT_EQ(facts.text, prompt);
    EXPECT_EQ(facts.lowered, unicode::to_lower_full(prompt)) << prompt;
    EXPECT_EQ(facts.normalized, normalize_instruction_text(prompt)) << prompt;
    EXPECT_EQ(facts.aliases, match_instruction_aliases(registry->records, prompt)) << prompt;
    EXPECT_EQ(facts.image_action, classify_image_intent(prompt)) << prompt;
    EXPECT_EQ(facts.image_intent(), has_image_intent(prompt)) << prompt;
  }
}

}  // namespace
}  // namespace zorvik::context
