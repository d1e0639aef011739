// Reading what the model proxy sends back: the final Responses object into a `ModelResult` (or a
// retry at a larger cap), and proxy and transport failures into scrubbed `Error`s. Used by the model clients.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "core/model/model_client.h"
#include "net/https_client.h"

namespace zorvik::model {

// Ask for one more attempt with this output cap.
struct RetryWithCap {
  std::uint32_t cap = 0;
  bool operator==(const RetryWithCap&) const = default;
};

using FinalResponseOutcome = std::variant<ModelResult, Error, RetryWithCap>;

// `attempt` is 0 for the first request of a call and 1 for the second.
FinalResponseOutcome read_final_response(const Json& response, std::string_view wire_model, ModelRole role,
                                         ReasoningEffort effort, std::uint32_t cap, std::uint32_t attempt);

// The member reached through `path` (object members only), or null where a step is missing.
const Json* json_member_at(const Json& value, std::initializer_list<std::string_view> path);
// The count there: a non-negative integer, else 0 (missing, negative, fractional or not a number).
std::uint64_t json_count_at(const Json& value, std::initializer_list<std::string_view> path);

// The proxy's non-blank "model" (reported) or the wire model id (not reported).
std::pair<std::string, bool> response_provider_model(const Json& response, std::string_view wire_model);
// The provider's name of its model as this system keeps it: at most `kMaxProviderModelChars`
// characters, a longer name cut there and marked with "…". The name goes into every model call's
// trace in the turn's evidence, whose records have a fixed bound.
inline constexpr std::size_t kMaxProviderModelChars = 128;
std::string bounded_provider_model(std::string_view name);

// "status" is "incomplete" and "/incomplete_details/reason" is "max_output_tokens".
bool incomplete_at_output_cap(const Json& response);

// The value's "error" member when it is an object with a non-null "error".
std::optional<Json> response_error_member(const Json& value);

// The event's "response" member, or a parse error naming the event type.
Result<Json> terminal_event_response(std::string_view event_type, const std::optional<Json>& response);

// status 200 stands for an error met inside a successful response or stream.
Error map_proxy_error(std::uint16_t status, const std::optional<Json>& body);

// Drops every sentence or line that names an upstream vendor or a support reference.
std::string sanitize_proxy_message(std::string_view message);

// prefix is "native request failed" or "native response read failed".
Error map_transport_error(std::string_view prefix, const Error& error);

}  // namespace zorvik::model
