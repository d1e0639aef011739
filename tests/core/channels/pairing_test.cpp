// Pairing codes: the code's form, finding it in a message (and refusing messages that carry many
// guesses), and the budget of wrong codes per sender and per code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/pairing.h"

namespace zorvik::channels {
namespace {

TEST(PairingCode, IsSixDigitsWithLeadingZerosAndRedrawsAboveTheLastWholeMillion) {
  std::vector<std::uint32_t> draws = {4'294'000'000u, 4'294'967'295u, 42u};
  std::size_t next = 0;
  test_seams::set_pairing_random_source([&] { return draws[next++]; });
  EXPECT_EQ(mint_pairing_code(), "000042");
  EXPECT_EQ(next, 3u);
  draws = {3'000'123'456u};
  next = 0;
  EXPECT_EQ(mint_pairing_code(), "123456");
  test_seams::set_pairing_random_source(nullptr);
  const std::string code = mint_pairing_code();
  ASSERT_EQ(code.size(), 6u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
}

TEST(PairingCode, MatchesOnlyAMessageWithOneCandidateThatIsTheCode) {
  struct Case {
    std::string text;
    PairingMatchKind kind;
    std::uint32_t wrong;
  };
  const std::vector<Case> cases = {
      {"042917", PairingMatchKind::matched, 0},
      {"my code is 042917, thanks", PairingMatchKind::matched, 0},
      {"042 917", PairingMatchKind::matched, 0},
      {"04-29-17", PairingMatchKind::matched, 0},
      {"111111", PairingMatchKind::wrong, 1},
      {"111 111", PairingMatchKind::wrong, 1},
      {"111111 or 222222", PairingMatchKind::wrong, 2},
      // The right code among other guesses counts as guessing, never as a match.
      {"042917 111111", PairingMatchKind::wrong, 2},
      {"0429170", PairingMatchKind::no_code, 0},
      {"hello", PairingMatchKind::no_code, 0},
      {"12 34", PairingMatchKind::no_code, 0},
      // Digits of another script end a run and are not digits of the code.
      {"\xD9\xA0\xD9\xA4\xD9\xA2\xD9\xA9\xD9\xA1\xD9\xA7", PairingMatchKind::no_code, 0},
  };
  for (const auto& c : cases) {
    const PairingMatch match = match_pairing_code(c.text, "042917");
    EXPECT_EQ(match.kind, c.kind) << c.text;
    EXPECT_EQ(match.wrong, c.wrong) << c.text;
  }
  // One long message holding hundreds of guesses counts every one of them.
  std::string many;
  for (int i = 100000; i < 100585; ++i) many += std::to_string(i) + " ";
  many += "042917";
  EXPECT_EQ(match_pairing_code(many, "042917").wrong, 586u);
}

TEST(PairingBudget, LocksASenderAtFiveAndRetiresTheCodeAtFiftyOrTheFiftyFirstSender) {
  std::vector<PairingAttemptRecord> attempts;
  std::uint32_t total = 0;
  for (std::uint32_t left = 4; left >= 1; --left) {
    const PairingVerdict verdict = record_pairing_attempt(attempts, total, "stranger", 1);
    EXPECT_EQ(verdict.kind, PairingVerdictKind::counted);
    EXPECT_EQ(verdict.tries_left, left);
  }
  EXPECT_FALSE(pairing_sender_locked(attempts, "stranger"));
  EXPECT_EQ(record_pairing_attempt(attempts, total, "stranger", 1).kind, PairingVerdictKind::sender_locked);
  EXPECT_TRUE(pairing_sender_locked(attempts, "stranger"));
  EXPECT_EQ(record_pairing_attempt(attempts, total, "stranger", 1).kind, PairingVerdictKind::sender_already_locked);
  EXPECT_EQ(total, 5u) << "a locked sender's guesses are not counted";

  // Two wrong candidates in one message count twice.
  EXPECT_EQ(record_pairing_attempt(attempts, total, "other", 2).tries_left, 3u);
  EXPECT_EQ(total, 7u);

  // The 50th failure of the code, from any mix of senders, retires it.
  std::vector<PairingAttemptRecord> spread;
  std::uint32_t spread_total = 0;
  for (int i = 0; i < 49; ++i)
    EXPECT_NE(record_pairing_attempt(spread, spread_total, "s" + std::to_string(i % 25), 1).kind,
              PairingVerdictKind::code_retired);
  EXPECT_EQ(record_pairing_attempt(spread, spread_total, "s0", 1).kind, PairingVerdictKind::code_retired);

  // A 51st sender cannot be tracked: the code is retired below 50 failures.
  std::vector<PairingAttemptRecord> crowd;
  for (int i = 0; i < 50; ++i) crowd.push_back({"c" + std::to_string(i), 0});
  std::uint32_t crowd_total = 0;
  EXPECT_EQ(record_pairing_attempt(crowd, crowd_total, "c-new", 1).kind, PairingVerdictKind::code_retired);
  EXPECT_EQ(crowd_total, 1u);
}

TEST(PairingBudget, AttemptRecordsReadBackAndRefuseAMissingMember) {
  const PairingAttemptRecord record{"chat:9", 3};
  auto back = pairing_attempt_from_json(pairing_attempt_json(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  EXPECT_EQ(pairing_attempt_json(record).dump(), R"({"sender":"chat:9","wrong":3})");
  EXPECT_FALSE(pairing_attempt_from_json(OrderedJson{{"sender", "x"}}));
  EXPECT_FALSE(pairing_attempt_from_json(OrderedJson{{"sender", "x"}, {"wrong", 4294967296ull}}));
}

}  // namespace
}  // namespace zorvik::channels
