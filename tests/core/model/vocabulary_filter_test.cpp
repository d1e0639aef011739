// The brand-word filter: replacements by letter case, and the code and link spans it spares.
#include <gtest/gtest.h>

#include <vector>

#include "core/model/vocabulary_filter.h"

#include "core/foundation/audit.h"

namespace zorvik::model {
namespace {

struct VocabularyCase {
  const char* input;
  const char* output;
  std::size_t count;
};

TEST(VocabularyFilter, RewritesOutsideCodeAndLinks) {
  const std::vector<VocabularyCase> cases = {
      {"", "", 0},
      {"nothing to see", "nothing to see", 0},
      {"Openclaw is ready.", "the agent runtime is ready.", 1},
      {"OPENCLAW!", "AGENT RUNTIME!", 1},
      {"open OpenCLAW now", "open the agent runtime now", 1},
      {"openclawopenclaw", "the agent runtimethe agent runtime", 2},
      {"openclaws and openclaw.json", "the agent runtimes and the agent runtime.json", 2},
      {"use `openclaw` here", "use `openclaw` here", 0},
      {"```\nopenclaw\n```\nopenclaw", "```\nopenclaw\n```\nthe agent runtime", 1},
      {"```sh\nopenclaw run", "```sh\nopenclaw run", 0},           // unclosed fence runs to the end
      {"`openclaw\nopenclaw", "`openclaw\nthe agent runtime", 1},  // inline code stops at the line feed
      {"see https://x.io/openclaw/doc then openclaw", "see https://x.io/openclaw/doc then the agent runtime", 1},
      {"http://h/openclaw\"openclaw", "http://h/openclaw\"the agent runtime", 1},
      {"HTTPS://x.io/openclaw", "HTTPS://x.io/the agent runtime", 1},  // a capital scheme is no link
      {"«openclaw» é", "«the agent runtime» é", 1},
      {"Opén OPENCLAW", "Opén AGENT RUNTIME", 1},
      {"`a`openclaw", "`a`the agent runtime", 1},
      {"openclaw`", "the agent runtime`", 1},
  };
  for (const auto& c : cases) {
    const FilteredText got = filter_runtime_vocabulary(c.input);
    EXPECT_EQ(got.text, c.output) << c.input;
    EXPECT_EQ(got.replacements, c.count) << c.input;
  }
}

TEST(VocabularyFilter, AnOccurrenceStartingBeforeASpanIsRewritten) {
  // Only the first byte of an occurrence decides whether it is protected.
  const FilteredText got = filter_runtime_vocabulary("openclaw```x```");
  EXPECT_EQ(got.text, "the agent runtime```x```");
  EXPECT_EQ(got.replacements, 1u);
  const FilteredText inside = filter_runtime_vocabulary("opencla`w openclaw`");
  EXPECT_EQ(inside.text, "opencla`w openclaw`");
  EXPECT_EQ(inside.replacements, 0u);
}

TEST(VocabularyFilter, RedactionsAreRecordedOnlyWhenThereWereAny) {
  EXPECT_FALSE(brand_redaction_audit_event("turn-1", 0).has_value());
  auto event = brand_redaction_audit_event("turn-1", 2);
  ASSERT_TRUE(event.has_value());
  event->emittedAt = "T";
  event->appVersion = "V";
  event->osVersion = "O";
  std::string line;
  ASSERT_TRUE(foundation::write_audit_event_json(*event, line).has_value());
  EXPECT_EQ(line,
            "{\"kind\":\"vocabulary_filter.brand_redacted\",\"severity\":\"info\","
            "\"summary\":\"Redacted 2 runtime-brand leak(s) before WebView delivery\",\"surface\":\"agent_runtime\","
            "\"details\":{\"redactionCount\":2,\"turnId\":\"turn-1\"},\"emittedAt\":\"T\",\"appVersion\":\"V\","
            "\"osVersion\":\"O\"}");
}

}  // namespace
}  // namespace zorvik::model
