// The job record: everything the system keeps about one job apart from its plan, transcript and
// files, stored as the job folder's state.json. Its readers are strict about what they know
// (repeated keys, unknown words, missing required fields, numbers out of range) and skip keys
// they do not know; its writers give every key in record order, indented for the file and
// compact for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"

namespace zorvik::jobs {

// The words of each kind, in stored order; the enums index them.
enum class JobStatus : std::uint8_t { pending, planning, running, waiting_user, paused, done, failed, cancelled };
enum class JobClassification : std::uint8_t { quick_reply, single_step_job, multi_step_job };
enum class JobOrigin : std::uint8_t {
  user_chat,
  scheduled_task,
  telegram,
  slack,
  email_in,
  teams,
  voice_session,
  resume
};
enum class HandoffKind : std::uint8_t { update, needs_input, needs_approval, done, failed };

std::string_view job_status_word(JobStatus status);
std::string_view job_classification_word(JobClassification classification);
std::string_view job_origin_word(JobOrigin origin);
std::string_view handoff_kind_word(HandoffKind kind);
// Done, failed and cancelled: a job in one of them is never driven again.
bool is_terminal(JobStatus status);
// Pending, planning and running: a job that is under way (neither waiting for the owner, nor
// paused, nor ended).
bool is_under_way(JobStatus status);

// "agent_session": the runtime backend of a job or envelope that names none.
std::string_view default_runtime_backend();

struct JobBudget {
  std::uint64_t tokensRemaining = 0;
  std::uint64_t dollarsRemainingCents = 0;
  std::uint32_t iterationsRemaining = 0;
  std::uint64_t wallClockRemainingSecs = 0;
  std::uint64_t initialTokens = 0;
  std::uint64_t initialDollarsCents = 0;
  std::uint32_t initialIterations = 0;
  std::uint64_t initialWallClockSecs = 0;
  bool operator==(const JobBudget&) const = default;
};

// The action classes a job may take without asking, and those that always need the owner.
struct SafetyEnvelope {
  std::vector<std::string> preapproved;
  std::vector<std::string> alwaysAsk;
  bool operator==(const SafetyEnvelope&) const = default;
};

// A notice queued for the job's chat; `ts` in whole Unix seconds.
struct Handoff {
  HandoffKind kind = HandoffKind::update;
  std::string message;
  std::uint64_t ts = 0;
  bool delivered = false;
  bool operator==(const Handoff&) const = default;
};

// The instruction context a job was decided in.
struct JobContextEnvelope {
  std::string contextHash;
  std::string kernelVersion;
  std::string registryVersion;
  std::vector<std::string> instructionIds;
  std::string modelRole;
  std::string modelId;
  bool governedAction = false;
  std::string runtimeBackend = std::string(default_runtime_backend());
  bool operator==(const JobContextEnvelope&) const = default;
};

// A text sealed on this device (the owner's words that authorised a job); both texts base64url.
struct SealedText {
  std::uint32_t version = 0;
  std::string nonceBase64url;
  std::string ciphertextBase64url;
  bool operator==(const SealedText&) const = default;
};

struct Job {
  std::string id;
  std::string goal;
  JobStatus status = JobStatus::pending;
  JobClassification classification = JobClassification::quick_reply;
  JobOrigin origin = JobOrigin::user_chat;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  std::uint64_t lastHeartbeat = 0;
  JobBudget budget;
  SafetyEnvelope safetyEnvelope;
  std::uint64_t transcriptCount = 0;
  std::optional<std::string> chatId;
  std::optional<std::string> summary;
  std::optional<std::string> waitingReason;
  std::optional<std::string> label;
  std::optional<std::string> progress;
  std::optional<std::string> answer;
  std::uint32_t emptyOutputStreak = 0;
  std::optional<std::string> failureReason;
  std::optional<std::string> parentTaskId;
  std::vector<std::string> dependsOn;
  std::vector<Handoff> handoffQueue;
  std::string runtimeBackend = std::string(default_runtime_backend());
  std::optional<JobContextEnvelope> contextEnvelope;
  std::optional<authority::RequestGrant> requestGrant;
  std::optional<std::string> authorizationOwnerPrincipal;
  std::optional<std::string> authorizationBindingGeneration;
  std::optional<std::string> authorizationOriginMessageId;
  std::uint32_t authorizationUseOffset = 0;
  std::optional<std::string> authorizationSourceSha256;
  std::optional<SealedText> authorizationSourceSealed;
  bool operator==(const Job&) const = default;
};

// One job from its JSON text. Fails whole ("parse") on a repeated key, an unknown word ("unknown
// variant `x`, expected one of ..."), a missing required field (the first in record order), a
// value of the wrong type or range; keys the record does not have are skipped.
Result<Job> decode_job(std::string_view text);

// The record as JSON, keys in record order: every key every time except
// `authorizationSourceSealed` and the grant's `jobId` when none; other absent values are null.
OrderedJson job_to_json(const Job& job);
// Indented two spaces, no final line feed: the form of state.json.
std::string encode_job_pretty(const Job& job);
// No white space at all: the form the job commands answer with.
std::string encode_job_compact(const Job& job);

// The short summary the job tools answer with: "id", "status", "goal" (at most 240 characters)
// and, only when the job has one, "label" (at most 120); a longer text keeps one character less
// than its bound and ends in "…".
Json job_summary_json(const Job& job);

// A sealed text as a job carries it: null is none; an object of exactly its three members or an
// array of their three values in order is one; anything else fails the read.
Result<std::optional<SealedText>> read_sealed_text(const Json& value);

}  // namespace zorvik::jobs
