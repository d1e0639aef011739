// The secrets noted from the owner's words: every byte of each occurrence masked, overlapping and
// touching ones as one mask, and only the newest ones kept. The notes are the process's own, so
// each test notes texts no other test uses.
#include "core/foundation/owner_secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"

namespace zorvik::foundation {
namespace {

const std::string kMask(kMaskedSecret);

TEST(OwnerSecrets, EveryByteOfEachOccurrenceIsMaskedAndOverlapsBecomeOneMask) {
  const std::string token = "T0K" + random_hex(8);
  const std::string tail = token.substr(3) + "-more";  // overlaps the token's end
  const std::string other = "pw-" + random_hex(6);
  EXPECT_EQ(mask_owner_secrets("token " + token), "token " + token) << "nothing is masked before it is noted";
  note_owner_secret(token);
  note_owner_secret(tail);
  note_owner_secret(other);
  note_owner_secret("");
  EXPECT_TRUE(owner_secrets_noted());
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {"token " + token + ", again " + token + ".", "token " + kMask + ", again " + kMask + "."},
      {"joined " + token.substr(0, 3) + tail + " end", "joined " + kMask + " end"},
      {token + other, kMask},
      {"part " + token.substr(1), "part " + token.substr(1)},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_owner_secrets(text), masked) << text;
}

TEST(OwnerSecrets, OnlyTheNewestAreKept) {
  const std::string first = "first-" + random_hex(8);
  note_owner_secret(first);
  std::string last;
  for (std::size_t i = 0; i < kNotedOwnerSecrets; ++i) {
    last = "later-" + random_hex(8);
    note_owner_secret(last);
  }
  EXPECT_EQ(mask_owner_secrets(first), first);
  EXPECT_EQ(mask_owner_secrets(last), kMask);
}

}  // namespace
}  // namespace zorvik::foundation
