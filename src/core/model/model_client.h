// The one interface to language models (`ModelClient`) and the records that cross it: roles,
// efforts, request, result, error, the output-cap rule and the wire model id. Used by every caller of a model.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/model/model_call_shared.h"
#include "platform/runtime.h"

namespace zorvik::model {

// The ordinal indexes the role tables and selects the default effort.
enum class ModelRole : std::uint8_t { Mirel = 0, Dovan = 1, Brenn = 2, Quorin = 3, Other = 4 };

enum class ReasoningEffort : std::uint8_t { Low = 0, Medium = 1, High = 2, XHigh = 3, Max = 4 };

// "mirel", "dovan", "brenn", "quorin"; none for `Other`.
std::optional<std::string_view> role_text_name(ModelRole role);
// "Mirel", "Dovan", "Brenn", "Quorin"; none for `Other`.
std::optional<std::string_view> role_display_name(ModelRole role);
// "openai/gpt-5.6-mirel", ...; for `Other` the value of ZORVIK_META_MODEL when it is valid UTF-8
// (even empty), else "gpt-4o-mini".
std::string role_official_model_id(ModelRole role);
// 4000, 16000, 32000, 64000; none for `Other`.
std::optional<std::uint32_t> role_output_ceiling(ModelRole role);
// The effort with the role's ordinal; none for `Other`.
std::optional<ReasoningEffort> role_default_effort(ModelRole role);

std::string_view effort_wire_name(ReasoningEffort effort);
std::uint32_t effort_reasoning_allowance(ReasoningEffort effort);

// One PNG picture for the model.
struct ModelInputImage {
  std::string data_base64;  // standard alphabet, padded
  std::string sha256;       // lowercase hex of the bytes
  std::string media_type = "image/png";
  std::uint64_t byte_len = 0;
  bool operator==(const ModelInputImage&) const = default;
};

struct ModelRequest {
  std::string system;
  std::string user;
  std::vector<ModelInputImage> images;
  std::optional<std::string> model;         // sent unchanged when present
  std::optional<std::string> purpose;       // the caller's label; never sent
  std::optional<std::string> context_hash;  // header X-Zorvik-Context-Hash when not empty
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<float> temperature;
  std::shared_ptr<ModelCallShared> shared;  // the live state the caller watches; made fresh when absent
  bool json_object = false;
  ModelRole role = ModelRole::Brenn;
  std::optional<ReasoningEffort> reasoning_effort;  // absent: the role's default
  // When the caller stops waiting (the end of its phase): a transport with a time limit of its
  // own sets it from here, so it never gives up before the caller does.
  platform::Deadline deadline;
};

struct ModelResult {
  std::string text;
  std::string provider_model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool provider_reported = false;
  bool truncated = false;
  ModelRole role = ModelRole::Brenn;
  bool operator==(const ModelResult&) const = default;
};

// A failed call is an error whose code is "network", "timeout", "upstream", "auth",
// "spend_cap" or "parse", and whose `retryable` says whether a later attempt may help.
inline constexpr std::string_view kModelNetwork = "network";
inline constexpr std::string_view kModelUpstream = "upstream";
inline constexpr std::string_view kModelAuth = "auth";
inline constexpr std::string_view kModelSpendCap = "spend_cap";
using ModelOutcome = Result<ModelResult>;

Error model_error_network(std::string message);  // retryable
Error model_error_upstream(std::string message);
Error model_error_upstream_text(std::string_view message);
Error model_error_parse(std::string message);
Error model_error_parse_text(std::string_view message);
Error model_error_auth(std::string message);

// The role's ceiling, or the budget plus the effort's reasoning allowance when that is smaller.
// Only for the four Kelvar roles (`Other` has no ceiling and yields 0).
std::uint32_t output_token_cap(ModelRole role, ReasoningEffort effort, std::optional<std::uint32_t> budget);

// The instruction as sent in Responses requests: unchanged when it mentions "json" in any
// ASCII case, else followed by "\n\nReturn a JSON object.".
std::string ensure_json_instruction(std::string_view instruction);
// Whether `instruction` names JSON in any ASCII case, that is whether the sentence above would
// leave it as it is.
bool instruction_mentions_json(std::string_view instruction);

// The request's model when given; else the role's official id without its leading "openai/"
// prefixes (the auxiliary model of `Other` exactly as configured).
std::string wire_model_id(const ModelRequest& request);

// Reads ZORVIK_QUORIN_ROUTING on every call: false only for "0" or "false" in any ASCII case.
bool quorin_routing_enabled();

// The pending work of one model call, like a future: nothing runs before the first wait, and
// destroying it (or stopping a wait) cancels the call and abandons whatever is in flight.
class ModelCall {
 public:
  using Body = std::function<ModelOutcome(std::stop_token)>;

  explicit ModelCall(Body body);
  ModelCall(ModelCall&&) noexcept;
  ModelCall& operator=(ModelCall&&) noexcept;
  ModelCall(const ModelCall&) = delete;
  ModelCall& operator=(const ModelCall&) = delete;
  // Cancels a running call and waits until its work has let go of everything it borrowed.
  ~ModelCall();

  // Starts the call on the first wait, then waits for its outcome. None when the deadline
  // passed first (the call goes on) or `stop` was requested (the call is cancelled, and no
  // outcome is ever reported).
  std::optional<ModelOutcome> wait(std::stop_token stop = {}, platform::Deadline deadline = std::nullopt);
  // Cancels the call; later waits report nothing.
  void cancel();
  // True once the work has ended (finished or cancelled and let go).
  bool finished() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The interface of every model client. A client keeps no per-call state and may run several
// calls at once; the returned call borrows the client for its lifetime.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual ModelCall call(ModelRequest request) const = 0;
};

}  // namespace zorvik::model
