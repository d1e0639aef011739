#include "core/model/native_response_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::model {
namespace {

// A value nested far deeper than any answer, yet well inside the event size bound.
std::string deeply_nested() {
  constexpr std::size_t kDepth = 300000;
  return std::string(kDepth, '[') + std::string(kDepth, ']');
}

class DeeplyNestedEvent : public ::testing::TestWithParam<std::string> {};

// Such an event is skipped like any text that is not JSON, instead of bringing the process down
// when its value is taken over.
TEST_P(DeeplyNestedEvent, IsSkippedAndNotCounted) {
  auto shared = new_model_call_shared();
  NativeResponseReader reader(*shared, 200, true);
  std::string event = GetParam();
  event.replace(event.find("{V}"), 3, deeply_nested());
  EXPECT_FALSE(reader.feed("data: " + event + "\n\n"));

  const ReadOutcome end = reader.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, "network");
  EXPECT_EQ(end.error().message,
            "native response stream ended before the response completed (0 events, 0 visible characters)");
}

INSTANTIATE_TEST_SUITE_P(Cases, DeeplyNestedEvent,
                         ::testing::Values(R"({"type":"response.completed","response":{V}})",
                                           R"({"type":"error","error":{V}})"));

}  // namespace
}  // namespace zorvik::model
