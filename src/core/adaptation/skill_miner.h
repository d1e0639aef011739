// The skill miner: once per start it reads the turn fingerprints, groups similar requests into
// clusters, and turns the strongest cluster that recurred on three or more days and was never
// handled into a derived skill: written from a fixed template, checked on the device for personal
// data, installed as a saved skill and proposed to the maker (which honours the owner's sharing
// choice). At most one cluster per start; every failure ends in a line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/adaptation/turn_observer.h"
#include "platform/runtime.h"

namespace zorvik::adaptation {

// The newest fingerprints a pass looks at.
inline constexpr std::size_t kMinerFingerprintLimit = 30'000;
// A derived skill's content is cut to this many characters.
inline constexpr std::size_t kDerivedSkillMaxChars = 8'000;

struct RequestCluster {
  std::vector<std::string> tokens;  // the seed words: the first fingerprint's tokens
  std::vector<std::string> days;    // distinct day texts
  std::string first_seen;
  std::string last_seen;
  std::uint64_t occurrences = 0;
  std::uint64_t successes = 0;
};

// The last `limit` lines of the log that parse as fingerprints, in file order: a line feed ends a
// line, a carriage return before it goes, blank and unparsable lines are skipped.
std::vector<TurnFingerprint> parse_turn_log(std::string_view text, std::size_t limit = kMinerFingerprintLimit);

// First-fit clustering in file order: a fingerprint joins the earliest-created cluster whose seed
// words it shares half of (Jaccard at least 0.5), else starts a cluster; empty token lists are
// skipped. Candidates are found through an index from word to clusters, since a cluster that
// shares no word has similarity 0.
std::vector<RequestCluster> cluster_fingerprints(const std::vector<TurnFingerprint>& fingerprints);

// The seed words sorted by bytes and joined with ",".
std::string cluster_key(const RequestCluster& cluster);

// The cluster a pass handles: at least ten occurrences on three days, not in `seen`, the highest
// occurrences x days x max(success rate, 0.1), the later cluster on equal scores.
std::optional<std::size_t> choose_candidate(const std::vector<RequestCluster>& clusters,
                                            const std::map<std::string, std::string>& seen);

// The derived skill of a cluster.
struct DerivedSkill {
  std::string name;         // "derived-" and the sorted seed words joined with "-"
  std::string topics;       // the sorted seed words joined with ", "
  std::string description;  // "Auto-derived from recurring local usage (N times across D days)."
  std::string content;      // the template, cut to 8,000 characters
};
DerivedSkill derive_skill(const RequestCluster& cluster);

// The success rate as the template writes it: rounded to a whole number, a half to the even one.
std::string success_rate_text(std::uint64_t successes, std::uint64_t occurrences);

// Which of the on-device redaction scanners match the text (e-mail, phone, vendor key, JWT, user
// folder), by name; empty when the text may leave the device.
std::vector<std::string_view> redaction_matches(std::string_view text);

// `seen-fingerprints.jsonl`: cluster key to the last action recorded for it.
std::map<std::string, std::string> parse_seen_fingerprints(std::string_view text);

struct MinerOptions {
  std::chrono::milliseconds delay{5'000};
  // The time of the seen line and of lastMinedAt.
  std::function<std::string()> now = now_rfc3339_seconds;
};

// One pass (no delay). Errors are the ones that end a pass; what it did is on standard error.
Result<void> run_miner_pass(const MinerOptions& options);

// Waits the delay (a stop ends the wait and the task) and makes one pass; a failed pass is the
// line "[adaptation] miner pass failed (ignored): ...".
void run_adaptation_miner(const MinerOptions& options, std::stop_token stop);

// The one-shot task the setup step starts once: "adaptation-miner" on the blocking pool.
platform::TaskHandle start_adaptation_miner(MinerOptions options = {});

}  // namespace zorvik::adaptation
