// One-time pairing codes and their budget of wrong attempts: the code itself, finding it in an
// inbound message, and counting the wrong ones per sender and per code. Every consumer (the
// adapters' poll loop, the Telegram and Slack handlers) asks the budget before it matches, so a
// locked sender is never matched and a message holding many numbers counts them all as wrong.
// Pure functions over records the caller holds and saves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace zorvik::channels {

// The wrong codes of one sender, stored as the `pairingAttempts` list of a channel's record.
struct PairingAttemptRecord {
  std::string sender;
  std::uint32_t wrong = 0;
  bool operator==(const PairingAttemptRecord&) const = default;
};
OrderedJson pairing_attempt_json(const PairingAttemptRecord& record);
// Both keys required, other keys ignored; the failure names the member.
Result<PairingAttemptRecord> pairing_attempt_from_json(const OrderedJson& value);
Result<PairingAttemptRecord> pairing_attempt_from_json(const Json& value);
OrderedJson pairing_attempts_json(const std::vector<PairingAttemptRecord>& records);

inline constexpr std::size_t kPairingCodeDigits = 6;
inline constexpr std::uint64_t kPairingCodeLifetimeSecs = 600;
inline constexpr std::uint32_t kSenderWrongLimit = 5;
inline constexpr std::uint32_t kCodeFailedLimit = 50;
inline constexpr std::size_t kTrackedSendersLimit = 50;

// Six decimal digits, leading zeros kept, uniform over all one million, from the secure source.
std::string mint_pairing_code();

enum class PairingMatchKind { matched, wrong, no_code };
struct PairingMatch {
  PairingMatchKind kind = PairingMatchKind::no_code;
  std::uint32_t wrong = 0;  // candidates counted wrong (at least 1 for `wrong`)
};
// Codes are never kept in the clear: a channel's record holds the code sealed (an HMAC under a
// key of the credential store), and a message is matched against the seal. The key is made on
// first use; a store that cannot be reached is the caller's failure.
inline constexpr std::string_view kPairingKeyTarget = "ai.zorvik.studio.channels.pairing-key";
Result<SecretString> pairing_seal_key();
std::string seal_pairing_code(std::string_view code, const SecretString& key);

// A message matches only when it holds exactly one candidate (a run of six ASCII digits, or,
// without any such run, six digits in all) and that candidate is the code; with two or more
// candidates every one counts as wrong.
PairingMatch match_pairing_code(std::string_view text, std::string_view code);
// The same against a sealed code.
PairingMatch match_sealed_pairing_code(std::string_view text, std::string_view sealed, const SecretString& key);

enum class PairingVerdictKind { counted, sender_locked, sender_already_locked, code_retired };
struct PairingVerdict {
  PairingVerdictKind kind = PairingVerdictKind::counted;
  std::uint32_t tries_left = 0;  // for `counted`: 1 to 4
};
// Whether the sender has already used its wrong codes: such a sender gets nothing and is not
// matched. Asked first by every consumer.
bool pairing_sender_locked(const std::vector<PairingAttemptRecord>& attempts, std::string_view sender);
// Counts `wrong` wrong codes of the sender into the list and the code's failed total.
PairingVerdict record_pairing_attempt(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                      std::string_view sender, std::uint32_t wrong);

}  // namespace zorvik::channels

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::channels::test_seams {
// Replaces the four random bytes of each draw of a code; none restores the secure source.
void set_pairing_random_source(std::function<std::uint32_t()> source);
}  // namespace zorvik::channels::test_seams
#endif
