// A loopback model proxy and web API for turn tests: one HTTPS server on 127.0.0.1 that answers
// the account status check of the native authority and each streamed model request from a
// script, in order, recording what every model request carried. As the billing service it keeps
// a recharge threshold that its status reports and a change sets, and it takes the registration
// of a bring-your-own key (recording only the provider). It keeps the feedback and configuration
// diagnostics posted to it, answering each feedback with a reference of its own. Like the real services it keeps
// connections open between requests. It can refuse every token but one, as the service refuses a
// wrong one. The trust and the two service addresses are pointed at it
// for as long as it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::test {

// One scripted model answer.
struct ScriptedAnswer {
  std::string text;
  bool truncated = false;                  // the answer stops at the output budget
  std::string model = "gpt-test-2026-01";  // blank: the stream never reports a model
  // The stream opens, names its model, then falls silent until the client goes away (at most
  // `kStallLimit`); it never completes.
  bool stall = false;
  // The answer waits, before anything is sent, until the test calls `release()` (at most
  // `kStallLimit`), so that a test can watch what the caller shows while the model is thinking.
  bool hold = false;
};

// What one model request carried.
struct ProxiedModelRequest {
  std::string role;          // the X-Zorvik-Model-Role header
  std::string context_hash;  // the X-Zorvik-Context-Hash header
  std::string system;        // the system text
  std::string user;          // the user text (the text parts when it carries images)
  std::size_t images = 0;
  bool contains(std::string_view needle) const {
    return system.find(needle) != std::string::npos || user.find(needle) != std::string::npos;
  }
};

class ScriptedModelProxy {
 public:
  static constexpr std::chrono::seconds kStallLimit{60};

  explicit ScriptedModelProxy(std::string tenant = "tenant-7f3a") : tenant_(std::move(tenant)) {}

  // Answers are taken in order; a request beyond the script is answered with an HTTP 400.
  void script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) answers_.push_back(std::move(answer));
  }
  void say(std::string text) { script({ScriptedAnswer{std::move(text)}}); }
  // From now on the account status answers only a request carrying this token; any other is
  // refused with HTTP 401, as the service refuses a token it did not issue.
  void accept_only(std::string token) {
    std::lock_guard lock(mutex_);
    accepted_bearer_ = "Bearer " + std::move(token);
  }
  // Its CA, for a test that trusts another loopback service beside it.
  const std::string& ca_pem() const { return server_.ca_pem(); }

  std::vector<ProxiedModelRequest> model_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t authority_checks() const {
    std::lock_guard lock(mutex_);
    return authority_checks_;
  }
  std::size_t frustration_signals() const {
    std::lock_guard lock(mutex_);
    return frustration_signals_;
  }
  // The bodies of the recharge-threshold changes sent to the billing service, in order.
  std::vector<Json> threshold_changes() const {
    std::lock_guard lock(mutex_);
    return threshold_changes_;
  }
  // The providers of the bring-your-own keys registered, in order.
  std::vector<std::string> byo_registrations() const {
    std::lock_guard lock(mutex_);
    return byo_registrations_;
  }
  // The bodies of the job summaries posted to the web API.
  std::vector<Json> job_diagnostics() const {
    std::lock_guard lock(mutex_);
    return job_diagnostics_;
  }
  // The skill proposals sent to the review service, as sent; each is answered "ship".
  std::vector<Json> skill_submissions() const {
    std::lock_guard lock(mutex_);
    return skill_submissions_;
  }
  // The bodies of the feedback posted, in order; the n-th is answered with the reference "fb-n".
  std::vector<Json> feedback() const {
    std::lock_guard lock(mutex_);
    return feedback_;
  }
  // The bodies of the configuration diagnostics snapshots posted, in order.
  std::vector<Json> config_snapshots() const {
    std::lock_guard lock(mutex_);
    return config_snapshots_;
  }
  // The time the proxy itself spent answering (from a request read in full to its answer sent),
  // the model's own time in a benchmark against this proxy.
  std::chrono::nanoseconds answering_time() const {
    std::lock_guard lock(mutex_);
    return answering_;
  }
  // Every request it was sent (the model, the web API and the billing service alike), as received.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // How many connections clients have opened to it.
  int connections() const { return server_.connections(); }
  // The processor time its threads spent on handshakes and answers.
  std::chrono::nanoseconds cpu_time() const { return server_.cpu_time(); }
  // How many streams are stalled right now.
  std::size_t stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  // Lets one held answer go: the one waiting now, or else the next one to be held.
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    released_.notify_all();
  }
  std::size_t unanswered() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  static std::string sse(const Json& value) { return "data: " + value.dump() + "\n\n"; }

  void serve(ServerExchange& exchange) {
    const auto started = std::chrono::steady_clock::now();
    respond(exchange);
    const auto spent = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(mutex_);
    answering_ += spent;
  }

  void respond(ServerExchange& exchange) {
    const RecordedRequest& request = exchange.request();
    // A turn whose frustration detector reports posts a signal to the web API: counted, never
    // taken for a model call.
    if (request.target.ends_with("/api/zorvik/frustration-signal")) {
      {
        std::lock_guard lock(mutex_);
        ++frustration_signals_;
      }
      exchange.send_whole(202, "application/json", "{}");
      return;
    }
    // Every update check reports to the web API, and a build with a release key asks its feed
    // first: neither is a model call. The feed offers no release.
    if (request.target.ends_with("/api/zorvik/update-checks")) {
      exchange.send_whole(202, "application/json", "{}");
      return;
    }
    if (request.target.starts_with("/api/zorvik/updates/")) {
      exchange.send_whole(204, "", "");
      return;
    }
    if (request.target.ends_with("/api/zorvik/job-diagnostics")) {
      {
        std::lock_guard lock(mutex_);
        job_diagnostics_.push_back(Json::parse(request.body, nullptr, false));
      }
      exchange.send_whole(202, "application/json", "{}");
      return;
    }
    if (request.target.ends_with("/api/zorvik/feedback") && request.method == "POST") {
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        feedback_.push_back(Json::parse(request.body, nullptr, false));
        number = feedback_.size();
      }
      exchange.send_whole(
          201, "application/json",
          Json{{"feedbackId", "fb-" + std::to_string(number)}, {"savedAt", "2026-12-18T10:00:00.000Z"}}.dump());
      return;
    }
    if (request.target.ends_with("/api/zorvik/skill-submissions") && request.method == "POST") {
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        skill_submissions_.push_back(Json::parse(request.body, nullptr, false));
        number = skill_submissions_.size();
      }
      exchange.send_whole(200, "application/json",
                          Json{{"action", "ship"}, {"submissionId", "sub-" + std::to_string(number)}}.dump());
      return;
    }
    if (request.target.ends_with("/api/zorvik/config-diagnostics") && request.method == "POST") {
      {
        std::lock_guard lock(mutex_);
        config_snapshots_.push_back(Json::parse(request.body, nullptr, false));
      }
      exchange.send_whole(201, "application/json", R"({"stored":true})");
      return;
    }
    if (request.target.ends_with("/api/zorvik/billing/status")) {
      bool refused = false;
      {
        std::lock_guard lock(mutex_);
        refused = accepted_bearer_ && request.header("authorization") != *accepted_bearer_;
      }
      if (refused) {
        exchange.send_whole(401, "application/json", R"({"error":"invalid access token"})");
        return;
      }
      Json status = {{"tenantId", tenant_},
                     {"tier", "pro"},
                     {"minRechargeThresholdCents", 500},
                     {"maxRechargeThresholdCents", 5000},
                     {"last5Charges", Json::array()}};
      {
        std::lock_guard lock(mutex_);
        ++authority_checks_;
        status["rechargeThresholdCents"] = recharge_threshold_cents_;
      }
      exchange.send_whole(200, "application/json", status.dump());
      return;
    }
    if (request.target.ends_with("/api/zorvik/billing/recharge-threshold") && request.method == "PATCH") {
      const Json body = Json::parse(request.body, nullptr, false);
      Json answer;
      {
        std::lock_guard lock(mutex_);
        threshold_changes_.push_back(body);
        if (body.is_object() && body.contains("rechargeThresholdCents") && body["rechargeThresholdCents"].is_number())
          recharge_threshold_cents_ = body["rechargeThresholdCents"].get<std::int64_t>();
        answer = {{"rechargeThresholdCents", recharge_threshold_cents_}};
      }
      exchange.send_whole(200, "application/json", answer.dump());
      return;
    }
    if (request.target.ends_with("/api/zorvik/byo-key") && request.method == "POST") {
      const Json body = Json::parse(request.body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        byo_registrations_.push_back(body.is_object() ? body.value("provider", "") : "");
      }
      exchange.send_whole(201, "application/json", R"({"ok":true})");
      return;
    }
    ProxiedModelRequest seen;
    seen.role = request.header("x-zorvik-model-role");
    seen.context_hash = request.header("x-zorvik-context-hash");
    const Json body = Json::parse(request.body, nullptr, false);
    // The short-answer client's chat route (the jobs planner and evaluator): one whole JSON answer.
    const bool chat_route = request.target.ends_with("/chat/completions");
    if (chat_route && body.is_object() && body.contains("messages") && body["messages"].is_array() &&
        body["messages"].size() == 2) {
      seen.system = body["messages"][0].value("content", "");
      seen.user = body["messages"][1].value("content", "");
    }
    if (body.is_object() && body.contains("input") && body["input"].is_array() && body["input"].size() == 2) {
      seen.system = body["input"][0].value("content", "");
      const Json& user = body["input"][1]["content"];
      if (user.is_string()) {
        seen.user = user.get<std::string>();
      } else if (user.is_array()) {
        for (const auto& part : user) {
          if (part.value("type", "") == "input_image") ++seen.images;
          if (part.contains("text") && part["text"].is_string()) seen.user += part["text"].get<std::string>();
        }
      }
    }
    std::optional<ScriptedAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (answer && answer->hold) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, kStallLimit, [this] { return releases_ > 0; });
      if (releases_ > 0) --releases_;
    }
    if (!answer) {
      exchange.send_whole(400, "application/json", R"({"error":{"message":"the test script has no more answers"}})");
      return;
    }
    if (chat_route) {
      exchange.send_whole(
          200, "application/json",
          Json{{"model", answer->model}, {"choices", Json::array({{{"message", {{"content", answer->text}}}}})}}
              .dump());
      return;
    }
    Json response = {{"model", answer->model},
                     {"status", answer->truncated ? "incomplete" : "completed"},
                     {"output_text", answer->text},
                     {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
    if (answer->truncated) response["incomplete_details"] = {{"reason", "max_output_tokens"}};
    exchange.send_head(200, "text/event-stream", true);
    exchange.send_chunk(
        sse({{"type", "response.created"}, {"response", {{"model", answer->model}, {"status", "in_progress"}}}}));
    if (answer->stall) {
      {
        std::lock_guard lock(mutex_);
        ++stalled_;
      }
      exchange.stall(kStallLimit);
      exchange.close_after();
      std::lock_guard lock(mutex_);
      --stalled_;
      return;
    }
    if (!answer->text.empty())
      exchange.send_chunk(sse({{"type", "response.output_text.delta"}, {"delta", answer->text}}));
    exchange.send_chunk(sse({{"type", "response.completed"}, {"response", response}}));
    exchange.end_chunks();
  }

  std::string tenant_;
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<ProxiedModelRequest> requests_;
  std::size_t authority_checks_ = 0;
  std::optional<std::string> accepted_bearer_;
  std::size_t frustration_signals_ = 0;
  std::vector<Json> job_diagnostics_;
  std::vector<Json> feedback_;
  std::vector<Json> skill_submissions_;
  std::vector<Json> config_snapshots_;
  std::int64_t recharge_threshold_cents_ = 1000;
  std::vector<Json> threshold_changes_;
  std::vector<std::string> byo_registrations_;
  std::size_t stalled_ = 0;
  std::size_t releases_ = 0;
  std::condition_variable released_;
  std::chrono::nanoseconds answering_{0};
  LoopbackTlsServer server_{[this](ServerExchange& exchange) { serve(exchange); }, TlsServerPlace{.keep_alive = true}};
  TrustedCa trust_{server_.ca_pem()};
  ScopedEnv api_{"ZORVIK_WEB_API_URL", server_.url("/")};
  ScopedEnv proxy_{"ZORVIK_MODEL_PROXY_URL", server_.url("/v1")};
};

}  // namespace zorvik::test
