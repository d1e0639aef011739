// The owner confirmation kinds a step-up audit records.
#include "core/authority/owner_confirmation.h"

#include <gtest/gtest.h>

namespace zorvik::authority {
namespace {

// White space around the text is trimmed, but case and extra words are not forgiven: " voice\t\n"
// names the voice kind, while "Voice" and "voice please" fall back to the plain card, as do a
// missing text and an empty one.
TEST(OwnerConfirmation, OnlyTheThreeExactWordsNameTheirKinds) {
  const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
      {std::nullopt, "owner_confirmed_card"},    {"", "owner_confirmed_card"},
      {"always", "owner_confirmed_card_always"}, {"composer", "owner_confirmed_composer"},
      {" voice\t\n", "owner_confirmed_voice"},   {"Voice", "owner_confirmed_card"},
      {"voice please", "owner_confirmed_card"},  {"card", "owner_confirmed_card"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(read_owner_confirmation_kind(text), kind) << text.value_or("(none)");
}

}  // namespace
}  // namespace zorvik::authority
