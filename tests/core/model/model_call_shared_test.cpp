#include "core/model/model_call_shared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::model {
namespace {

TEST(ModelCallShared, StateReportsOnlyChangesWhileEveryDeltaReports) {
  auto shared = new_model_call_shared();
  std::vector<std::string> seen;
  // The observer reads the live state itself: it runs with no lock of the state held.
  set_model_call_observer(*shared, [&](std::string_view state, std::uint64_t chars) {
    seen.push_back(std::string(state) + ":" + std::to_string(chars) + ":" + model_call_visible_text(*shared) + ":" +
                   model_call_state(*shared).value_or("-"));
  });

  set_model_state(*shared, kModelStateConnecting);
  set_model_state(*shared, kModelStateConnecting);
  set_model_state(*shared, kModelStateThinking);
  append_visible_delta(*shared, "ab");
  append_visible_delta(*shared, "é€");
  set_model_state(*shared, kModelStateWriting);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting:0::connecting", "thinking:0::thinking", "writing:2:ab:writing",
                                            "writing:4:abé€:writing"}));
  EXPECT_TRUE(model_call_last_activity(*shared));

  record_provider_model(*shared, "gpt-x");
  close_model_call_shared(*shared);
  EXPECT_EQ(model_call_visible_text(*shared), "");
  EXPECT_EQ(model_call_visible_chars(*shared), 0u);
  EXPECT_FALSE(model_call_state(*shared));
  EXPECT_FALSE(model_call_last_activity(*shared));
  EXPECT_FALSE(model_call_provider_model(*shared));

  // The observer survives the clearing, and the same state reports again afterwards.
  seen.clear();
  set_model_state(*shared, kModelStateConnecting);
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting:0::connecting"}));
}

}  // namespace
}  // namespace zorvik::model
