/*
 * Sends one model request through the configured proxy, by either the chat-completions route or
 * the Responses route, and turns the JSON answer into a result or an error. The role and a setting
 * choose the route, and both routes share one transport step. The chat route makes a single
 * exchange, while the Responses route may repeat once with a different output cap. The entry
 * points taking a client and a request wrap this work in a ModelCall that supplies the stop token.
 */
#include "core/model/chat_model_client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <variant>

#include "base/unicode.h"
#include "core/foundation/service_config.h"
#include "core/model/curl_model_transport.h"
#include "core/model/model_response.h"
#include "core/model/proxy_request.h"

namespace zorvik::model {

namespace {

constexpr std::string_view kSurface = "control";
constexpr std::string_view kChatPath = "/chat/completions";
constexpr std::uint32_t kResponsesAttempts = 2;

Error cancelled_call_error() { return {"network", "chat model call was cancelled", false}; }

// The setting is read on every call, so a change takes effect without a restart.
bool takes_chat_route(ModelRole role) { return !foundation::kelvar_models_enabled() || role == ModelRole::Other; }

// The Responses address beside the chat-completions one: every trailing "/chat/completions"
// removed, then "/responses".
std::string responses_url_from(std::string_view chat_url) {
  while (chat_url.ends_with(kChatPath)) chat_url.remove_suffix(kChatPath.size());
  // For example ".../v1/chat/completions" becomes ".../v1/responses", and an address that carries
  // the suffix twice loses both. A base without the suffix just gains "/responses".
  return std::string(chat_url) + "/responses";
}

// The float's shortest decimal form, read back as a double, so 0.2f is written "0.2".
Json temperature_value(float temperature) {
  // JSON has no form for NaN or infinity, so these become null.
  if (!std::isfinite(temperature)) return nullptr;
  char text[32];
  // Widening 0.2f directly would give about 0.200000003, while its shortest text "0.2" reads back
  // as the double 0.2. The shortest form of a float is far below 32 characters, which leaves room
  // for the terminator that to_chars does not write and strtod needs.
  const auto written = std::to_chars(text, text + sizeof text, temperature);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

// Both routes go through here, so the bearer, surface, role and deadline are set the same way for
// each exchange. The context hash is set only when the request has one.
Result<std::string> send(const ChatCompletionsClient& client, const std::string& url, const std::string& body,
                         const ModelRequest& request, std::stop_token stop) {
  CurlModelRequest exchange;
  exchange.url = url;
  exchange.bearer = client.bearer()->view();
  exchange.body = body;
  exchange.surface = kSurface;
  exchange.role = request.role;
  if (request.context_hash) exchange.context_hash = *request.context_hash;
  exchange.deadline = request.deadline;
  return curl_model_transport(exchange, stop);
}

// An answer without usable choices or text content is still a success with empty text, so callers
// must be ready for that. A present "error" member wins over any choices beside it.
ModelOutcome read_chat_answer(const Json& value, std::string_view model, ModelRole role) {
  // Any "error" member, null included, is the proxy's refusal.
  if (const Json* error = json_member_at(value, {"error"}))
    return std::unexpected(model_error_upstream(json_text(*error)));
  ModelResult result;
  // Only the first choice is read; the emptiness test must come before front(), which needs an
  // element.
  if (const Json* choices = json_member_at(value, {"choices"});
      choices != nullptr && choices->is_array() && !choices->empty()) {
    const Json* content = json_member_at(choices->front(), {"message", "content"});
    if (content != nullptr && content->is_string()) result.text = content->get<std::string>();
    const Json* finish = json_member_at(choices->front(), {"finish_reason"});
    // The finish reason "length" says the output stopped at the token limit, so the text may be
    // cut short. A missing reason counts as not truncated.
    result.truncated = finish != nullptr && *finish == "length";
  }
  result.input_tokens = json_count_at(value, {"usage", "prompt_tokens"});
  result.output_tokens = json_count_at(value, {"usage", "completion_tokens"});
  result.cached_tokens = json_count_at(value, {"usage", "prompt_tokens_details", "cached_tokens"});
  auto [provider_model, reported] = response_provider_model(value, model);
  result.provider_model = std::move(provider_model);
  result.provider_reported = reported;
  result.role = role;
  return result;
}

// Makes one exchange with no second attempt. Text that is not strict JSON becomes a parse error
// carrying the raw answer.
ModelOutcome call_chat_route(const ChatCompletionsClient& client, const ModelRequest& request, const std::string& url,
                             const std::string& model, std::stop_token stop) {
  const std::string body = json_text(chat_completions_body(request, model));
  auto text = ZORVIK_TRY(send(client, url, body, request, stop));
  auto value = parse_json_strict(text);
  if (!value)
    return std::unexpected(model_error_parse("response not JSON: " + value.error().message + "; raw=" + text));
  return read_chat_answer(*value, model, request.role);
}

// Runs up to two exchanges. A transport failure, bad JSON or an "error" member ends the call at
// once; a further attempt happens only when read_final_response asks for one with a new cap.
ModelOutcome call_responses_route(const ChatCompletionsClient& client, const ModelRequest& request,
                                  const std::string& url, const std::string& model, std::stop_token stop) {
  // The request's own effort comes first, then the default of its role, then Low.
  const ReasoningEffort effort =
      request.reasoning_effort.value_or(role_default_effort(request.role).value_or(ReasoningEffort::Low));
  // Settled once before the loop, so a repeat sends the same system text and differs only in its
  // cap.
  const std::string system = ensure_json_instruction(request.system);
  std::uint32_t cap = output_token_cap(request.role, effort, request.max_output_tokens);
  for (std::uint32_t attempt = 0; attempt < kResponsesAttempts; ++attempt) {
    // Checked before each exchange, so a stop that arrives between the attempts keeps the second
    // from starting.
    if (stop.stop_requested()) return std::unexpected(cancelled_call_error());
    const std::string body = json_text(responses_request_body(model, effort, cap, system, request.user));
    auto text = ZORVIK_TRY(send(client, url, body, request, stop));
    auto value = parse_json_strict(text);
    if (!value)
      return std::unexpected(
          model_error_parse("Responses output not JSON: " + value.error().message + "; raw=" + text));
    if (auto error = response_error_member(*value)) return std::unexpected(model_error_upstream(json_text(*error)));
    auto read = read_final_response(*value, model, request.role, effort, cap, attempt);
    if (auto* result = std::get_if<ModelResult>(&read)) return std::move(*result);
    if (auto* error = std::get_if<Error>(&read)) return std::unexpected(std::move(*error));
    // The two returns above have taken the result and the error, so the retry is what remains. The
    // next pass builds its body anew with this cap.
    cap = std::get<RetryWithCap>(read).cap;
  }
  // Only the first attempt may ask for another, so the loop always returns above.
  return std::unexpected(model_error_parse_text("chat model call asked for a third attempt"));
}

}  // namespace

// The system message comes first, then the user's. Temperature, token limit and response format
// are left out when the request does not ask for them, so the service's defaults apply.
Json chat_completions_body(const ModelRequest& request, std::string_view model) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({
      {{"role", "system"}, {"content", request.system}},
      {{"role", "user"}, {"content", request.user}},
  });
  if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
  if (request.max_output_tokens) body["max_tokens"] = *request.max_output_tokens;
  if (request.json_object) body["response_format"] = {{"type", "json_object"}};
  return body;
}

ModelCall ChatCompletionsClient::call(ModelRequest request) const {
  return chat_client_call(*this, std::move(request));
}

ModelCall chat_client_call(const ChatCompletionsClient& client, ModelRequest request) {
  // The call keeps its own share of the token, so it never outlives what it uses.
  return ModelCall([client, request = std::move(request)](std::stop_token stop) mutable {
    // The request is moved out of the callable, which is why the lambda is mutable and why one
    // ModelCall serves a single run.
    return call_chat_completions(client, std::move(request), stop);
  });
}

ModelOutcome call_chat_completions(const ChatCompletionsClient& client, ModelRequest request, std::stop_token stop) {
  const std::string model = wire_model_id(request);
  // The route is decided once per call, so a setting changed midway does not switch a call between
  // routes. The chat address is needed for both, as the Responses address is derived from it.
  const bool chat_route = takes_chat_route(request.role);
  // Without a configured proxy nothing is started at all.
  auto chat_url = ZORVIK_TRY(model_proxy_url(kChatPath));
  if (chat_route) return call_chat_route(client, request, chat_url, model, stop);
  return call_responses_route(client, request, responses_url_from(chat_url), model, stop);
}

}  // namespace zorvik::model
