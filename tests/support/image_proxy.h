// A loopback stand-in for the model proxy's images endpoint: HTTPS on 127.0.0.1 with a CA of its
// own trusted through SSL_CERT_FILE and the proxy address pointed at it for as long as it lives.
// Every request gets the reply set last (at first: a one-byte image); a reply may first run a
// hook, or hold the connection silent until the client goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::test {

class ImageProxyStandIn {
 public:
  static constexpr std::chrono::seconds kStallLimit{30};

  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;            // never answer; wait until the client closes (at most kStallLimit)
    std::function<void()> before;  // runs once the request is read, before the answer
  };

  // A successful reply carrying `image`, with `extra` members added.
  static std::string ok_body(std::string_view image, Json extra = Json::object()) {
    Json body = {{"ok", true}, {"image", base64::encode(image, base64::Form::standard)}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return body.dump();
  }

  ImageProxyStandIn()
      : state_(std::make_shared<State>()),
        server_([state = state_](ServerExchange& exchange) {
          Reply reply;
          {
            std::lock_guard lock(state->mutex);
            reply = state->reply;
          }
          if (reply.before) reply.before();
          if (reply.stall) return exchange.stall(kStallLimit);
          exchange.send_whole(reply.status, "application/json", reply.body);
        }),
        trust_(server_.ca_pem()),
        address_("ZORVIK_MODEL_PROXY_URL", server_.url("/v1")) {}

  void answer(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
  }
  void answer(int status, std::string body) { answer(Reply{status, std::move(body)}); }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int connections() const { return server_.connections(); }

 private:
  struct State {
    std::mutex mutex;
    Reply reply{200, ok_body("\x89PNG")};
  };
  std::shared_ptr<State> state_;
  LoopbackTlsServer server_;
  TrustedCa trust_;
  ScopedEnv address_;
};

}  // namespace zorvik::test
