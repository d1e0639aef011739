// Skill candidates proposed to the maker's skill submission service: only while the owner shares,
// at most once a week, under the installation's random source id, posted by the curl runner. A
// proposal the service shipped or dropped is stamped in the sharing settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::adaptation {

struct ProposeCandidateArgs {
  std::string kind;
  std::string name;
  std::string description;
  std::string content;
  std::optional<std::vector<std::string>> allowedTools;
  std::optional<std::string> ingestUrl;
};

struct CandidateIngestReply {
  std::string action;
  std::optional<std::string> submissionId;
  std::optional<Json> findings;
  std::optional<std::string> error;
};

inline constexpr std::string_view kSkillSubmissionsPath = "/api/zorvik/skill-submissions";
// Seven days between proposals.
inline constexpr std::int64_t kProposalCadenceSeconds = 604'800;

// The six keys as an object (other keys ignored) or an array of six values in key order.
Result<ProposeCandidateArgs> read_propose_candidate_args(const Json& value);
// Keys action, submissionId, findings, error in this order, absent values null.
OrderedJson candidate_ingest_reply_json(const CandidateIngestReply& reply);

// The Unix seconds of a stamp YYYY-MM-DDTHH:MM:SSZ whose number positions are all decimal
// digits (the characters between them are not looked at); none for a shorter or other text.
std::optional<std::int64_t> proposal_stamp_seconds(std::string_view stamp);

// Refuses an ingestUrl that is not an https URL ("invalid" "ingestUrl must be an https URL")
// before anything is read, minted or sent; then the settings gate, the cadence, the source id,
// the destination (the configured web API's submissions path when none is given), one curl
// child and the reading of the service's answer. Failures of the exchange are "network".
Result<CandidateIngestReply> ingest_skill_candidate(const ProposeCandidateArgs& args);

}  // namespace zorvik::adaptation
