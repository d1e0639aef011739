// `NativeModelClient`: the model client of the agent session engine, which streams the Responses
// API of the model proxy over HTTPS, at most two requests per call. Built once per turn by the session engine.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/version.h"
#include "core/model/model_client.h"
#include "net/https_client.h"

namespace zorvik::model {

inline const std::string kNativeUserAgent = "Quillmere-AgentSession/" + std::string(kAppVersion);

class NativeModelClient final : public ModelClient {
 public:
  struct Inner {
    SecretString bearer_token;
    std::shared_ptr<const net::HttpsClient> http;
  };

  explicit NativeModelClient(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  ModelCall call(ModelRequest request) const override;
  const Inner& inner() const { return *inner_; }

 private:
  std::shared_ptr<const Inner> inner_;
};

// The client of one turn: the tenant's bearer token and an HTTP client with the user agent
// above, no proxy, no redirects, 5 s to connect and 660 s for each wait on response data.
Result<NativeModelClient> new_native_model_client(std::string bearer_token);
// The same with other HTTP settings.
Result<NativeModelClient> new_native_model_client_with(std::string bearer_token, net::HttpsSettings settings);

// The client's `call`: creates the pending call only; nothing is sent before its first wait.
ModelCall native_client_call(const NativeModelClient& client, ModelRequest request);

// The body of a call, run on the calling thread until it ends or `stop` is requested.
ModelOutcome call_native_responses(const NativeModelClient& client, ModelRequest request, std::stop_token stop);

// The Responses request body of one attempt.
Json native_request_body(const ModelRequest& request, std::string_view wire_model, ReasoningEffort effort,
                         std::string_view instruction, std::uint32_t cap);
// Its compact text, byte for byte `json_text` of the body above, written straight from the
// request: the system prompt is most of every body and is copied once, not into a tree first.
std::string native_request_body_text(const ModelRequest& request, std::string_view wire_model, ReasoningEffort effort,
                                     std::string_view instruction, std::uint32_t cap);

}  // namespace zorvik::model
