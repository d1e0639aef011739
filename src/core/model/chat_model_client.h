// `ChatCompletionsClient`: the model client of the jobs planner, the channel classifier and the
// channel job runners; one short JSON answer per call through the curl model transport.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "core/model/model_client.h"

namespace zorvik::model {

// The account's bearer token, shared with every call that is still running.
class ChatCompletionsClient final : public ModelClient {
 public:
  explicit ChatCompletionsClient(std::string bearer_token)
      : bearer_(std::make_shared<const SecretString>(std::move(bearer_token))) {}
  ModelCall call(ModelRequest request) const override;
  const std::shared_ptr<const SecretString>& bearer() const { return bearer_; }

 private:
  std::shared_ptr<const SecretString> bearer_;
};

// The client's `call`: creates the pending call only; nothing is sent before its first wait.
ModelCall chat_client_call(const ChatCompletionsClient& client, ModelRequest request);

// The body of a call, run on the calling thread. The role decides the route: the Kelvar roles
// take the Responses route unless ZORVIK_KELVAR_MODELS_ENABLED is "false" in any ASCII case;
// the auxiliary role always takes the chat-completions route.
ModelOutcome call_chat_completions(const ChatCompletionsClient& client, ModelRequest request,
                                   std::stop_token stop = {});

// The chat-completions body: members in byte order, temperature written as the shortest
// decimal that reads back as the same float (null when not finite).
Json chat_completions_body(const ModelRequest& request, std::string_view model);

}  // namespace zorvik::model
