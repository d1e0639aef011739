// Turn observation: every finished turn leaves a fingerprint of what was asked (a few content
// words and coarse buckets of the reply's size and the turn's duration) in `turn-log.jsonl`, is
// counted in `miner-state.json`, and is handed to the frustration detector; while the owner
// shares, a report goes to the maker's web API as a frustration signal that carries no text of the
// user or the reply. Nothing here changes the turn's result: each failure is one line on standard
// error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/adaptation/frustration.h"

namespace zorvik::adaptation {

// The request's content words (at most five) and the buckets of one turn: one line of the turn log.
struct TurnFingerprint {
  std::string ts;
  std::vector<std::string> tokens;
  std::string replySize;       // "short", "medium" or "long"
  std::string durationBucket;  // "fast", "normal" or "slow"
  bool success = false;
};

struct MinerState {
  std::optional<std::string> lastMinedAt;
  std::uint64_t turnsObserved = 0;
  std::uint64_t turnsAtLastTrigger = 0;
};

// The data folder's "adaptation" (created with its parents) and its two files. "io" with
// "neither HOME nor USERPROFILE is set" or the system's text.
Result<std::filesystem::path> adaptation_dir();
Result<std::filesystem::path> turn_log_path();
Result<std::filesystem::path> miner_state_path();

// A small file of adaptation read whole: none when its metadata cannot be read (it is missing),
// "io" with the system's text when it cannot be read or is not UTF-8.
Result<std::optional<std::string>> read_text_if_present(const std::filesystem::path& path);

// False for a piece holding "@", "/" or a backslash, or one whose first "." (after its trailing
// non-alphanumerics are cut off) is not its first character: file.txt, e.g., node.js.
bool is_plain_word(std::string_view piece);
// Up to five content words of the user's text, lower-cased, in order of first appearance.
std::vector<std::string> turn_content_words(std::string_view user_text);
std::string_view reply_size_bucket(std::string_view reply_text);
std::string_view duration_bucket(std::uint64_t elapsed_ms);

// The line as it is written: compact, keys ts, tokens, replySize, durationBucket, success.
OrderedJson turn_fingerprint_json(const TurnFingerprint& fingerprint);
// The state as it is written: pretty, keys lastMinedAt, turnsObserved, turnsAtLastTrigger.
std::string miner_state_text(const MinerState& state);
// A stored state: both counters required, lastMinedAt absent or null, unknown keys ignored.
Result<MinerState> parse_miner_state(std::string_view text);

// Reads the miner state (a missing or unparsable file reads as a new state), lets `change` alter
// it and replaces the file through miner-state.json.tmp, all under the miner state's lock that
// the turn counter and the miner share.
Result<MinerState> update_miner_state(const std::function<void(MinerState&)>& change);

// Appends the fingerprint line (one write) and counts the turn; a text without content words
// writes nothing and is not counted.
Result<void> record_turn_fingerprint(std::string_view user_text, std::string_view reply_text, std::uint64_t elapsed_ms,
                                     bool success);

// The body of a frustration signal, keys in byte order.
Json frustration_signal_body(const FrustrationReport& report, std::string_view source_user_id);

// Sends the report when sharing is on: the settings, the web API's address, the source id (minted
// when there is none), then one curl child. What the service answers is not looked at.
Result<void> upload_frustration_signal(const FrustrationReport& report);

// The whole observation of a finished turn: the fingerprint, the detector and, for a report, the
// upload, which runs on the blocking pool so that a slow web API never holds the turn's reply
// back. Never fails; every failure is logged and dropped.
void observe_turn(std::string_view user_text, std::string_view reply_text, std::uint64_t elapsed_ms, bool success);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: waits until every frustration upload started so far has ended.
void wait_for_frustration_uploads();
}  // namespace test_seams
#endif

inline constexpr std::string_view kFrustrationSignalPath = "/api/zorvik/frustration-signal";

}  // namespace zorvik::adaptation
