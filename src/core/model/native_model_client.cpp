/*
 * Sends a model request to the proxy as a streamed Responses call and reads the answer up to its
 * final object. The ModelCall made here does its work on the first wait: it settles model, effort,
 * instruction and cap once, then makes up to two attempts. Each attempt posts the body and feeds
 * the arriving chunks to a reader, and read_final_response decides between result, error and a
 * larger cap. Copies of a client share one Inner with the token and the HTTP client.
 */
#include "core/model/native_model_client.h"

#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "core/model/model_response.h"
#include "core/model/native_response_reader.h"
#include "core/model/proxy_request.h"

namespace zorvik::model {

namespace {

// Must agree with read_final_response, which grants a retry only for attempt 0.
constexpr std::uint32_t kAttemptLimit = 2;

// Built by hand because model_error_network would mark it retryable, and a call its caller stopped
// should not be tried again.
Error cancelled_error() { return {"network", "native model call was cancelled", false}; }

// Without pictures the content is a plain string, the only form native_request_body_text writes
// itself. With pictures it is an array, the text first.
Json user_content(const ModelRequest& request) {
  if (request.images.empty()) return request.user;
  Json parts = Json::array();
  parts.push_back({{"type", "input_text"}, {"text", request.user}});
  // The proxy is sent at most two pictures.
  for (std::size_t i = 0; i < request.images.size() && i < 2; ++i) {
    const auto& image = request.images[i];
    // The picture travels inside the request as a data URL, so data_base64 must already be
    // encoded.
    parts.push_back({{"type", "input_image"},
                     {"image_url", "data:" + image.media_type + ";base64," + image.data_base64},
                     {"detail", "auto"}});
  }
  return parts;
}

std::vector<std::string> request_headers(const NativeModelClient::Inner& inner, const ModelRequest& request) {
  std::vector<std::string> headers;
  // This string holds the bearer token in clear, so whoever gets the list must wipe it after use.
  headers.push_back("Authorization: Bearer " + inner.bearer_token.view());
  headers.emplace_back("X-Zorvik-Surface: agent_session");
  headers.push_back("X-Zorvik-Model-Role: " + std::string(role_text_name(request.role).value_or("")));
  if (request.context_hash && !request.context_hash->empty())
    headers.push_back("X-Zorvik-Context-Hash: " + *request.context_hash);
  headers.emplace_back("Content-Type: application/json");
  return headers;
}

// One request and its answer: the final response object, or the error that ends the call.
std::optional<ReadOutcome> run_attempt(const NativeModelClient::Inner& inner, const std::string& url,
                                       const ModelRequest& request, const std::string& body, ModelCallShared& shared,
                                       std::stop_token stop) {
  // Made only when the head arrives, as it needs the status and content type; it stays empty if
  // the transfer ends before that.
  std::optional<NativeResponseReader> reader;
  std::optional<ReadOutcome> decided;
  net::HttpBodySink sink;
  sink.on_head = [&](const net::HttpResponseHead& head) {
    touch_model_call(shared);
    reader.emplace(shared, head.status, reads_as_event_stream(head.status, head.content_type));
  };
  sink.on_chunk = [&](std::string_view chunk) {
    // An outcome here means the answer is settled before the body ends. Returning false stops the
    // transfer, which then ends as sink_stopped with decided set.
    if (auto outcome = reader->feed(chunk)) {
      decided = std::move(outcome);
      return false;
    }
    return true;
  };
  // A stream read to its final response ends cleanly, so that the next call reuses the connection;
  // one cut short by an error or a bound is closed.
  sink.drain_after_stop = [&] { return decided && decided->has_value(); };

  auto headers = request_headers(inner, request);
  const net::TransferOutcome transfer = inner.http->post(url, headers, body, sink, stop);
  // Done before the switch, so that each return below comes after the token's copy is wiped.
  for (auto& header : headers) secure_wipe(header);

  switch (transfer.end) {
    case net::TransferEnd::cancelled:
      // An empty optional stands for a cancelled call; errors travel in the inner result, and the
      // caller tests the two in that order.
      return std::nullopt;
    case net::TransferEnd::failed:
      return std::unexpected(map_transport_error(
          transfer.head_received ? "native response read failed" : "native request failed", transfer.error));
    case net::TransferEnd::sink_stopped:
      return decided;
    case net::TransferEnd::complete:
      break;
  }
  // A transfer can complete without a head having come, and then there is no reader to ask.
  if (!reader) return std::unexpected(model_error_parse_text("native response arrived without a status"));
  // The body ended with no chunk settling the answer, so the reader must decide from what it has
  // gathered.
  return reader->finish();
}

}  // namespace

Json native_request_body(const ModelRequest& request, std::string_view wire_model, ReasoningEffort effort,
                         std::string_view instruction, std::uint32_t cap) {
  Json body = responses_request_body(wire_model, effort, cap, instruction, user_content(request));
  body["stream"] = true;
  return body;
}

// Writes the body straight into a string without building a Json object. It must give the same
// text as native_request_body, so a member added to one has to be added to the other.
std::string native_request_body_text(const ModelRequest& request, std::string_view wire_model, ReasoningEffort effort,
                                     std::string_view instruction, std::uint32_t cap) {
  // A user turn with pictures, and text that is not well-formed UTF-8, take the library's way.
  const auto by_library = [&] { return json_text(native_request_body(request, wire_model, effort, instruction, cap)); };
  if (!request.images.empty()) return by_library();
  // The members in the order the library writes an object's: by name.
  std::string out;
  // Room for the three texts and the fixed parts. Escaping may need more, and then the string
  // grows.
  out.reserve(instruction.size() + request.user.size() + wire_model.size() + 256);
  out += R"({"input":[{"content":)";
  // When the text cannot be written, the partial string is dropped and the library builds the
  // whole body anew.
  if (!append_canonical_json_text(out, instruction)) return by_library();
  out += R"(,"role":"system"},{"content":)";
  if (!append_canonical_json_text(out, request.user)) return by_library();
  out += R"(,"role":"user"}],"max_output_tokens":)";
  out += std::to_string(cap);
  out += R"(,"model":)";
  if (!append_canonical_json_text(out, wire_model)) return by_library();
  out += R"(,"reasoning":{"effort":)";
  if (!append_canonical_json_text(out, effort_wire_name(effort))) return by_library();
  // Closes the reasoning object and adds the last members. Their order matters: "store" sorts
  // before "stream", and a new member must go in its sorted place.
  out += R"(},"store":false,"stream":true,"text":{"format":{"type":"json_object"}}})";
  return out;
}

Result<NativeModelClient> new_native_model_client(std::string bearer_token) {
  net::HttpsSettings settings;
  settings.user_agent = std::string(kNativeUserAgent);
  return new_native_model_client_with(std::move(bearer_token), std::move(settings));
}

Result<NativeModelClient> new_native_model_client_with(std::string bearer_token, net::HttpsSettings settings) {
  SecretString token(std::move(bearer_token));
  auto http = net::HttpsClient::build(std::move(settings));
  // A failed build is reported as a retryable network error, and no client is made.
  if (!http) return std::unexpected(model_error_network("native client build: " + http.error().message));
  auto inner = std::make_shared<NativeModelClient::Inner>();
  inner->bearer_token = std::move(token);
  inner->http = std::move(*http);
  return NativeModelClient(std::move(inner));
}

ModelCall NativeModelClient::call(ModelRequest request) const { return native_client_call(*this, std::move(request)); }

ModelCall native_client_call(const NativeModelClient& client, ModelRequest request) {
  // The call keeps its own reference to the client's state, so it never outlives what it uses.
  return ModelCall([client, request = std::move(request)](std::stop_token stop) mutable {
    // Moves the request out of the closure, so the body can run only once; ModelCall keeps to that
    // by starting its task a single time.
    return call_native_responses(client, std::move(request), stop);
  });
}

ModelOutcome call_native_responses(const NativeModelClient& client, ModelRequest request, std::stop_token stop) {
  // Must come before the effort is chosen: Other has no default effort, and the default below is
  // dereferenced even when the request names an effort of its own.
  if (request.role == ModelRole::Other)
    return std::unexpected(model_error_parse_text("AgentSession model call requires a Kelvar role"));

  const std::string wire_model = wire_model_id(request);
  const ReasoningEffort effort = request.reasoning_effort.value_or(*role_default_effort(request.role));
  // The system prompt is most of the request: used where it lies unless the sentence is added.
  std::string with_sentence;
  // A view of either request.system or with_sentence, which both have to stay unchanged until the
  // last attempt is over.
  std::string_view instruction = request.system;
  // The Responses API refuses the json_object format unless the input mentions JSON.
  if (!instruction_mentions_json(instruction)) instruction = with_sentence = ensure_json_instruction(request.system);
  // Dovan at medium effort with a budget of 1000 starts at 3048; without a budget it starts at its
  // ceiling of 16000.
  std::uint32_t cap = output_token_cap(request.role, effort, request.max_output_tokens);
  // Using the caller's object lets it watch the call live; a fresh one spares the code below any
  // null test.
  std::shared_ptr<ModelCallShared> shared = request.shared ? request.shared : new_model_call_shared();

  // Without a configured proxy nothing is sent at all.
  const auto url = ZORVIK_TRY(model_proxy_url("/responses"));

  for (std::uint32_t attempt = 0; attempt < kAttemptLimit; ++attempt) {
    // Tested on each round, so a stop that comes between the attempts prevents the second request.
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    // Repeated for each attempt, so a caller watching the shared state sees a retry go back to
    // connecting.
    close_model_call_shared(*shared);
    set_model_state(*shared, kModelStateConnecting);

    // Built anew for each attempt because the cap is part of the text.
    const std::string body = native_request_body_text(request, wire_model, effort, instruction, cap);
    auto read = run_attempt(client.inner(), url, request, body, *shared, stop);
    if (!read) return std::unexpected(cancelled_error());
    if (!*read) return std::unexpected(std::move(read->error()));
    // Refers into read, so it holds only for this round of the loop.
    const Json& response = **read;

    // Tested before the text is looked for, or a failure reported inside the response would pass
    // for missing output.
    if (response_error_member(response)) return std::unexpected(map_proxy_error(200, response));
    auto final_outcome = read_final_response(response, wire_model, request.role, effort, cap, attempt);
    if (auto* result = std::get_if<ModelResult>(&final_outcome)) return std::move(*result);
    if (auto* error = std::get_if<Error>(&final_outcome)) return std::unexpected(std::move(*error));
    // Only a retry is left of the three alternatives. The new cap is the role's ceiling, so the
    // Dovan call that began at 3048 goes on with 16000.
    cap = std::get<RetryWithCap>(final_outcome).cap;
  }
  // The second attempt never asks for a retry, so the loop always returns above.
  return std::unexpected(model_error_parse_text("native model call asked for a third attempt"));
}

}  // namespace zorvik::model
