// Fixtures of the account command tests: the model area's rows run by name as the command router
// would, and a loopback HTTPS stand-in for the maker's web API that the configuration points at.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/model/commands.h"
#include "support/command_rows.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::test {

inline foundation::CommandOutcome run_model_command(std::string_view name, const Json& args = Json::object()) {
  return call_command_row(model::kCommandRows, name, args, "main");
}

// The answer or the rejection as compact JSON text, for comparing whole values.
inline std::string outcome_text(const foundation::CommandOutcome& outcome) {
  return json_text(outcome ? *outcome : outcome.error());
}

// The web API on 127.0.0.1 over TLS with a CA of its own, trusted for the fixture's life. Every
// request gets the answer set last (at first: 200 with "{}").
class WebApiStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
  };

  WebApiStandIn()
      : state_(std::make_shared<State>()),
        server_([state = state_](ServerExchange& exchange) {
          Answer answer;
          {
            std::lock_guard lock(state->mutex);
            answer = state->answer;
          }
          exchange.send_whole(answer.status, answer.content_type, answer.body);
        }),
        trust_(server_.ca_pem()),
        address_("ZORVIK_WEB_API_URL", server_.url("")) {}

  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(state_->mutex);
    state_->answer = {status, std::move(body), std::move(content_type)};
  }
  std::string url() const { return server_.url(""); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int connections() const { return server_.connections(); }

 private:
  struct State {
    std::mutex mutex;
    Answer answer{200, "{}"};
  };
  std::shared_ptr<State> state_;
  LoopbackTlsServer server_;
  TrustedCa trust_;
  ScopedEnv address_;
};

}  // namespace zorvik::test
