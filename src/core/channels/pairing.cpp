/*
 * Carries a one-time pairing code from minting to its verdict. A minted code is sealed with the
 * stored key; later the digits of a message are gathered into candidates and each lone candidate
 * is compared with that seal or with a plain code. The count a failed match returns is what the
 * budget functions add to the sender's record and to the code's total. The budget lives in the
 * caller's list and counter, so the caller must save both after each verdict; only the seal key is
 * stored from here.
 */
#include "core/channels/pairing.h"

#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::channels {

namespace {

#ifdef ZORVIK_TEST_SEAMS
std::mutex& seam_lock() {
  static std::mutex lock;
  return lock;
}
std::function<std::uint32_t()>& seam_source() {
  static std::function<std::uint32_t()> source;
  return source;
}
#endif

std::uint32_t draw_u32() {
#ifdef ZORVIK_TEST_SEAMS
  {
    // The source runs while the lock is held, so it must not install another source itself: the
    // mutex is not recursive.
    std::lock_guard lock(seam_lock());
    if (seam_source()) return seam_source()();
  }
#endif
  std::array<std::uint8_t, 4> bytes{};
  random_bytes(bytes);
  std::uint32_t value = 0;
  // Byte order makes no difference here, as all four bytes are equally random.
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Stops at the largest 32-bit value, since a wrapped sum would fall back under the limits and
// reopen a spent budget.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Takes the sender's count with the new wrong codes already added: 3 gives `counted` with 2 tries
// left, while 5 or more locks the sender.
PairingVerdict verdict_for(std::uint32_t wrong) {
  if (wrong >= kSenderWrongLimit) return {PairingVerdictKind::sender_locked, 0};
  return {PairingVerdictKind::counted, kSenderWrongLimit - wrong};
}

template <typename J>
Result<PairingAttemptRecord> attempt_from(const J& value) {
  if (!value.is_object()) return fail(tool_error_new("parse", "a pairing attempt is not an object"));
  const auto sender = value.find("sender");
  const auto wrong = value.find("wrong");
  if (sender == value.end() || !sender->is_string())
    return fail(tool_error_new("parse", "a pairing attempt needs a text `sender`"));
  // The range is checked on the 64-bit value before narrowing; otherwise 4294967297 would be
  // stored as 1. Negative numbers and fractions are refused by the unsigned test.
  if (wrong == value.end() || !wrong->is_number_unsigned() ||
      wrong->template get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail(tool_error_new("parse", "a pairing attempt needs an unsigned 32-bit `wrong`"));
  return PairingAttemptRecord{sender->template get<std::string>(),
                              static_cast<std::uint32_t>(wrong->template get<std::uint64_t>())};
}

constexpr std::string_view kSealPrefix = "sealed:v1:";

template <typename IsCode>
PairingMatch match_with(std::string_view text, IsCode is_code) {
  const std::size_t length = kPairingCodeDigits;
  // Walked by scalar values: a digit of another script ends a run like any other character.
  std::vector<std::string> candidates;
  std::string all_digits;
  std::string run;
  auto end_run = [&] {
    // Only a run of exactly six counts, so the eight digits of "12345678" yield no candidate, not
    // three overlapping ones.
    if (run.size() == length) candidates.push_back(run);
    run.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t scalar = unicode::next_scalar(text, pos);
    if (scalar >= U'0' && scalar <= U'9') {
      run.push_back(static_cast<char>(scalar));
      all_digits.push_back(static_cast<char>(scalar));
    } else {
      end_run();
    }
  }
  // Text that ends in a digit has no later character to close its last run.
  end_run();
  if (!candidates.empty()) {
    // Two candidates never match, even if one is the code: "123456 654321" gives `wrong` with 2.
    // This keeps a sender from trying several codes for the price of one.
    if (candidates.size() == 1 && is_code(candidates.front())) return {PairingMatchKind::matched, 0};
    const auto count = candidates.size() > std::numeric_limits<std::uint32_t>::max()
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(candidates.size());
    return {PairingMatchKind::wrong, count};
  }
  // Six digits split by blanks or hyphens, when the message holds no other digits.
  if (all_digits.size() == length) {
    if (is_code(all_digits)) return {PairingMatchKind::matched, 0};
    return {PairingMatchKind::wrong, 1};
  }
  return {PairingMatchKind::no_code, 0};
}

}  // namespace

OrderedJson pairing_attempt_json(const PairingAttemptRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["sender"] = record.sender;
  out["wrong"] = record.wrong;
  return out;
}

Result<PairingAttemptRecord> pairing_attempt_from_json(const OrderedJson& value) { return attempt_from(value); }
Result<PairingAttemptRecord> pairing_attempt_from_json(const Json& value) { return attempt_from(value); }

OrderedJson pairing_attempts_json(const std::vector<PairingAttemptRecord>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& record : records) out.push_back(pairing_attempt_json(record));
  return out;
}

std::string mint_pairing_code() {
  // Draws above the last whole million are drawn again, so every remainder is equally likely.
  std::uint32_t value = draw_u32();
  while (value > 4'293'999'999u) value = draw_u32();
  // A draw of 4,293,000,042 leaves 42, which is padded to "000042".
  std::string code = std::to_string(value % 1'000'000u);
  return std::string(kPairingCodeDigits - code.size(), '0') + code;
}

// Reads the stored key or creates it, with the lock held across both steps. Without it two threads
// could each find no key and write their own, and a code sealed under the overwritten key would no
// longer match.
Result<SecretString> pairing_seal_key() {
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto read = foundation::read_os_credential_text(kPairingKeyTarget);
  if (!read) return fail(tool_error_io_text(foundation::display_credential_store_error(read.error())));
  // An empty stored value is treated as missing and replaced.
  if (*read && !(*read)->view().empty()) return std::move(**read);
  SecretString key(random_hex(32));
  // The key is handed out only once it is stored; a code sealed under an unsaved key could not be
  // matched by a later call.
  if (auto written = foundation::write_os_credential(kPairingKeyTarget, "channels", key.view(), false); !written)
    return fail(tool_error_io_text(foundation::display_credential_store_error(written.error())));
  return key;
}

// The same code and key give the same text, which is what lets matching seal each candidate again
// and compare. The prefix is part of the comparison, so changing it invalidates seals already
// saved.
std::string seal_pairing_code(std::string_view code, const SecretString& key) {
  return std::string(kSealPrefix) + hex_lower(hmac_sha256(key.view(), code));
}

PairingMatch match_sealed_pairing_code(std::string_view text, std::string_view sealed, const SecretString& key) {
  return match_with(
      text, [&](std::string_view candidate) { return constant_time_equal(seal_pairing_code(candidate, key), sealed); });
}

PairingMatch match_pairing_code(std::string_view text, std::string_view code) {
  return match_with(text, [&](std::string_view candidate) { return constant_time_equal(candidate, code); });
}

bool pairing_sender_locked(const std::vector<PairingAttemptRecord>& attempts, std::string_view sender) {
  for (const auto& record : attempts)
    if (record.sender == sender) return record.wrong >= kSenderWrongLimit;
  return false;
}

// Checks run from the sender to the code. A locked sender returns first and leaves the total
// untouched, so it cannot use up the code for others. The total is then raised, and reaching 50
// retires the code before the sender's own record changes: a total of 48 with 2 more wrong codes
// ends it.
PairingVerdict record_pairing_attempt(std::vector<PairingAttemptRecord>& attempts, std::uint32_t& failed_total,
                                      std::string_view sender, std::uint32_t wrong) {
  PairingAttemptRecord* found = nullptr;
  for (auto& record : attempts)
    if (record.sender == sender) found = &record;
  if (found && found->wrong >= kSenderWrongLimit) return {PairingVerdictKind::sender_already_locked, 0};
  failed_total = add_saturating(failed_total, wrong);
  if (failed_total >= kCodeFailedLimit) return {PairingVerdictKind::code_retired, 0};
  if (found) {
    found->wrong = add_saturating(found->wrong, wrong);
    return verdict_for(found->wrong);
  }
  // `found` points into the list, but the list grows only on this path, where it is null. A new
  // sender beyond the 50 tracked ones retires the code, because its wrong codes could not be
  // remembered.
  if (attempts.size() < kTrackedSendersLimit) {
    attempts.push_back({std::string(sender), wrong});
    return verdict_for(wrong);
  }
  return {PairingVerdictKind::code_retired, 0};
}

}  // namespace zorvik::channels

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::channels::test_seams {
void set_pairing_random_source(std::function<std::uint32_t()> source) {
  std::lock_guard lock(seam_lock());
  seam_source() = std::move(source);
}
}  // namespace zorvik::channels::test_seams
#endif
