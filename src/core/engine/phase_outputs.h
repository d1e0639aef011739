// The typed answers of the model phases (planner, planned call, argument repair, reflector,
// checkpoint, responder), their strict readers in object or array form, the responder checks
// and the code-fence fallback. Used by the turn loop's phases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::engine {

// Every reading error carries this code; the message names the first fault.
inline constexpr std::string_view kPhaseOutputErrorCode = "phase_output_invalid";
// The responder's answer without text, and with evidence that names no call of the turn.
inline constexpr std::string_view kResponseTextEmpty = "response_text_empty";
inline constexpr std::string_view kResponseEvidenceInvalid = "response_evidence_invalid";

enum class PlannerDisposition : std::uint8_t { respond_without_tools, requires_tools, requires_history };
enum class ReflectorDecision : std::uint8_t { respond, replan, stop };

struct PlannerToolCall {
  std::string tool;
  Json args;  // null when absent
  std::optional<std::string> why;
  bool operator==(const PlannerToolCall&) const = default;
};

struct PlannerOutput {
  PlannerDisposition disposition = PlannerDisposition::respond_without_tools;
  std::vector<PlannerToolCall> tool_calls;
  bool operator==(const PlannerOutput&) const = default;
};

struct ReflectorOutput {
  ReflectorDecision decision = ReflectorDecision::respond;
  std::optional<std::string> reason;
  bool operator==(const ReflectorOutput&) const = default;
};

struct CheckpointOutput {
  std::string ledger;
  bool operator==(const CheckpointOutput&) const = default;
};

struct ResponderOutput {
  std::string text;
  std::vector<Json> evidence;
  bool operator==(const ResponderOutput&) const = default;
};

// One JSON value and nothing else (white space around it allowed); an object with exactly the
// record's keys, or an array of its values in table order.
Result<PlannerOutput> read_planner_output(std::string_view text);
Result<ReflectorOutput> read_reflector_output(std::string_view text);
Result<CheckpointOutput> read_checkpoint_output(std::string_view text);
Result<ResponderOutput> read_responder_output(std::string_view text);

// The responder's answer after its checks, or the refusal whose message is handed to the repair
// request: "response_invalid" ("schema: ..."), "response_text_empty" or "response_evidence_invalid".
Result<ResponderOutput> read_responder_answer(std::string_view text);

// The reflector's answer read leniently: the trimmed text, else the inside of one code fence
// (whose reading error then stands); without a fence, the first reading's error.
Result<ReflectorOutput> read_reflector_answer(std::string_view text);

// The argument repair's answer as one JSON value of any shape, read leniently as the reflector's
// is; the caller takes from it what it names.
Result<Json> read_argument_repair_answer(std::string_view text);

// The inside of one "```json" or "```" fence around the trimmed text, trimmed; none otherwise.
std::optional<std::string> strip_json_fence(std::string_view text);

}  // namespace zorvik::engine
