#include "core/model/native_model_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/version.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::model {
namespace {

using namespace std::chrono_literals;
using test::LoopbackTlsServer;
using test::ScopedEnv;
using test::ServerExchange;
using Clock = std::chrono::steady_clock;

std::string event(const Json& value) { return "data: " + value.dump() + "\n\n"; }

Json delta(std::string text) { return {{"type", "response.output_text.delta"}, {"delta", std::move(text)}}; }

Json created(std::string model) {
  return {{"type", "response.created"}, {"response", {{"model", std::move(model)}, {"status", "in_progress"}}}};
}

Json final_response(std::string text, std::string status = "completed") {
  Json response = {{"model", "gpt-5.6-brenn-2026-01"},
                   {"status", status},
                   {"output_text", std::move(text)},
                   {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  if (status == "incomplete") response["incomplete_details"] = {{"reason", "max_output_tokens"}};
  return response;
}

Json completed(Json response) { return {{"type", "response.completed"}, {"response", std::move(response)}}; }

void stream_head(ServerExchange& ex) { ex.send_head(200, "text/event-stream", true); }

// A loopback proxy whose certificate the client trusts, with the proxy address pointed at it.
struct Proxy {
  explicit Proxy(LoopbackTlsServer::Script script, const test::TlsServerPlace& place = {})
      : server(std::move(script), place),
        trust(server.ca_pem()),
        address("ZORVIK_MODEL_PROXY_URL", server.url("/v1")) {}

  NativeModelClient client(std::chrono::milliseconds read_timeout = 660s) const {
    net::HttpsSettings settings;
    settings.user_agent = std::string(kNativeUserAgent);
    settings.read_timeout = read_timeout;
    auto built = new_native_model_client_with("tenant-token", settings);
    EXPECT_TRUE(built);
    return *built;
  }

  LoopbackTlsServer server;
  test::TrustedCa trust;
  ScopedEnv address;
};

ModelRequest brenn_request() {
  ModelRequest request;
  request.system = "Plan the steps.";
  request.user = "hello";
  request.role = ModelRole::Brenn;
  request.max_output_tokens = 16000;
  return request;
}

ModelOutcome run(const NativeModelClient& client, ModelRequest request) {
  auto call = client.call(std::move(request));
  auto outcome = call.wait();
  EXPECT_TRUE(outcome.has_value());
  return outcome ? *outcome : std::unexpected(model_error_parse("no outcome"));
}

struct ObservedStates {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  ModelCallObserver observer() {
    return [this](std::string_view state, std::uint64_t chars) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::string(state), chars);
    };
  }
};

TEST(NativeModelClient, StreamedAnswerComesFromTheFinalResponseWhileDeltasDriveLiveProgress) {
  const std::string final_text = R"({"answer":"Hello wörld!"})";
  Proxy proxy([&](ServerExchange& ex) {
    ex.send_head(200, "text/event-stream; charset=utf-8", true);
    // Lines ending in CR LF; the second event is split across two writes.
    const std::string crlf_events = "event: response.created\r\ndata: " + created("gpt-5.6-brenn-2026-01").dump() +
                                    "\r\n\r\ndata: " + delta("Hello").dump() + "\r\n\r\n";
    const std::size_t cut = crlf_events.size() - 20;
    ex.send_chunk(crlf_events.substr(0, cut));
    std::this_thread::sleep_for(20ms);
    ex.send_chunk(crlf_events.substr(cut));
    ex.send_chunk(": keep-alive\n\n");
    // Progress events after the first delta leave the state at "writing".
    ex.send_chunk(event({{"type", "response.in_progress"}, {"response", {{"model", " "}}}}));
    ex.send_chunk("data:" + delta(" wörld").dump() + "\n\n");
    ex.send_chunk("data: not json\n\n");
    // Data lines of one event are joined with a line feed.
    ex.send_chunk("data: {\"type\":\"response.output_text.delta\",\ndata: \"delta\":\"!\"}\n\n");
    // The last event lacks its closing empty line.
    ex.send_chunk("data: " + completed(final_response(final_text)).dump());
    ex.end_chunks();
  });
  // Proxy settings of the environment are ignored.
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv https_proxy_lower("https_proxy", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");

  auto request = brenn_request();
  request.context_hash = "ctx-hash-1";
  request.shared = new_model_call_shared();
  ObservedStates observed;
  set_model_call_observer(*request.shared, observed.observer());
  auto shared = request.shared;

  auto outcome = run(proxy.client(), request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->text, final_text);
  EXPECT_EQ(outcome->provider_model, "gpt-5.6-brenn-2026-01");
  EXPECT_TRUE(outcome->provider_reported);
  EXPECT_FALSE(outcome->truncated);
  EXPECT_EQ(outcome->input_tokens, 11u);
  EXPECT_EQ(outcome->output_tokens, 7u);
  EXPECT_EQ(outcome->role, ModelRole::Brenn);

  EXPECT_EQ(model_call_visible_text(*shared), "Hello wörld!");
  EXPECT_EQ(model_call_visible_chars(*shared), 12u);
  EXPECT_EQ(model_call_provider_model(*shared), "gpt-5.6-brenn-2026-01");
  EXPECT_TRUE(model_call_last_activity(*shared));
  const std::vector<std::pair<std::string, std::uint64_t>> expected_states{
      {"connecting", 0}, {"thinking", 0}, {"writing", 5}, {"writing", 11}, {"writing", 12}};
  EXPECT_EQ(observed.seen, expected_states);

  const auto requests = proxy.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/responses");
  EXPECT_EQ(sent.header("authorization"), "Bearer tenant-token");
  EXPECT_EQ(sent.header("x-zorvik-surface"), "agent_session");
  EXPECT_EQ(sent.header("x-zorvik-model-role"), "brenn");
  EXPECT_EQ(sent.header("x-zorvik-context-hash"), "ctx-hash-1");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "Quillmere-AgentSession/" + std::string(kAppVersion));
  EXPECT_FALSE(sent.has_header("expect"));
  const Json expected_body = {
      {"model", "gpt-5.6-brenn"},
      {"store", false},
      {"stream", true},
      {"reasoning", {{"effort", "high"}}},
      {"max_output_tokens", 20096},
      {"text", {{"format", {{"type", "json_object"}}}}},
      {"input",
       {{{"role", "system"}, {"content", "Plan the steps.\n\nReturn a JSON object."}},
        {{"role", "user"}, {"content", "hello"}}}},
  };
  EXPECT_EQ(sent.body, expected_body.dump());
}

TEST(NativeModelClient, RequestBodySendsTheExplicitModelAndAtMostTwoImages) {
  ModelRequest request = brenn_request();
  request.model = "openai/custom-model";
  for (const char* name : {"one", "two", "three"})
    request.images.push_back({std::string(name) + "==", "hash", "image/png", 3});
  const Json body = native_request_body(request, wire_model_id(request), ReasoningEffort::Max, "Return json.", 900);
  EXPECT_EQ(body["model"], "openai/custom-model");
  EXPECT_EQ(body["reasoning"]["effort"], "max");
  EXPECT_EQ(body["max_output_tokens"], 900);
  const Json expected_user = Json::array({
      {{"type", "input_text"}, {"text", "hello"}},
      {{"type", "input_image"}, {"image_url", "data:image/png;base64,one=="}, {"detail", "auto"}},
      {{"type", "input_image"}, {"image_url", "data:image/png;base64,two=="}, {"detail", "auto"}},
  });
  EXPECT_EQ(body["input"][1]["content"], expected_user);
  EXPECT_EQ(body["input"][0]["content"], "Return json.");
}

// The body's text is written without the library's tree; it must stay the library's text byte
// for byte, escapes and replaced ill-formed UTF-8 included.
TEST(NativeModelClient, RequestBodyTextIsTheLibrarysTextOfTheBody) {
  struct Case {
    const char* name;
    std::string system;
    std::string user;
    std::size_t images;
  };
  const std::vector<Case> cases{
      {"plain", "Plan the steps.", "hello", 0},
      {"escapes", "Quote \" back\\slash / tab\t nl\n \x01 \x1f del\x7f", "w\u00f6rld \u2028 \xf0\x9f\x98\x80", 0},
      {"ill-formed system", "cut \xc3 here", "hello", 0},
      {"ill-formed user", "Plan.", "lone \xff byte", 0},
      {"pictures", "Plan.", "look", 3},
      {"empty", "", "", 0},
  };
  for (const Case& c : cases) {
    ModelRequest request = brenn_request();
    request.user = c.user;
    for (std::size_t i = 0; i < c.images; ++i) request.images.push_back({"aGk=", "hash", "image/png", 2});
    for (const std::uint32_t cap : {900u, 20096u}) {
      const std::string wire = wire_model_id(request);
      EXPECT_EQ(native_request_body_text(request, wire, ReasoningEffort::Max, c.system, cap),
                json_text(native_request_body(request, wire, ReasoningEffort::Max, c.system, cap)))
          << c.name << " cap " << cap;
    }
  }
}

TEST(NativeModelClient, AcceptsACompleteJsonBodyInPlaceOfAStream) {
  Proxy proxy(
      [](ServerExchange& ex) { ex.send_whole(200, "application/json", final_response("{\"ok\":true}").dump()); });
  auto outcome = run(proxy.client(), brenn_request());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->text, "{\"ok\":true}");
}

TEST(NativeModelClient, StreamEndingWithoutATerminalEventFailsWithItsCounts) {
  Proxy proxy([](ServerExchange& ex) {
    stream_head(ex);
    ex.send_chunk(event(created("m")));
    ex.send_chunk(event(delta("abc")));
    ex.send_chunk("data: not json\n\n");
    ex.send_chunk("data: [DONE]\n\n");
    ex.end_chunks();
  });
  auto outcome = run(proxy.client(), brenn_request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            model_error_network(
                "native response stream ended before the response completed (2 events, 3 visible characters)"));
}

struct ErrorCase {
  const char* name;
  LoopbackTlsServer::Script script;
  std::string code;
  bool retryable;
  std::string message;  // exact, or a prefix when it ends with "..."
};

void expect_error(const ModelOutcome& outcome, const std::string& code, bool retryable, const std::string& message) {
  ASSERT_FALSE(outcome) << outcome->text;
  EXPECT_EQ(outcome.error().code, code);
  EXPECT_EQ(outcome.error().retryable, retryable);
  if (message.ends_with("...")) {
    EXPECT_TRUE(outcome.error().message.starts_with(message.substr(0, message.size() - 3))) << outcome.error().message;
  } else {
    EXPECT_EQ(outcome.error().message, message);
  }
}

TEST(NativeModelClient, ProxyAnswersMapToModelErrors) {
  ScopedEnv web("ZORVIK_WEB_API_URL", std::nullopt);
  const std::vector<ErrorCase> cases = {
      {"4xx event stream is read as one body",
       [](ServerExchange& ex) {
         ex.send_whole(400, "text/event-stream; charset=utf-8",
                       R"({"error":{"message":"Bad input. See the help center."}})");
       },
       "upstream", false, "native model proxy returned HTTP 400: Bad input."},
      {"401", [](ServerExchange& ex) { ex.send_whole(401, "", ""); }, "auth", false,
       "Model proxy rejected the tenant credentials."},
      {"429", [](ServerExchange& ex) { ex.send_whole(429, "application/json", "{}"); }, "spend_cap", false,
       "You've hit your usage limit. Manage your plan at your Zorvik Studio account page."},
      {"503 not json", [](ServerExchange& ex) { ex.send_whole(503, "text/plain", "OpenAI overloaded. Retry soon."); },
       "upstream", true, "native model proxy returned HTTP 503"},
      {"redirect is not followed", [](ServerExchange& ex) { ex.send_whole(307, "", "", {"Location: /v1/elsewhere"}); },
       "upstream", false, "native model proxy returned HTTP 307"},
      {"error event",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk(event(
             {{"type", "error"}, {"error", {{"code", "rate_limit"}, {"message", "Too fast for req_12. Slow down."}}}}));
         ex.end_chunks();
       },
       "upstream", false, "Slow down."},
      {"error event without an error member",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk(event({{"type", "error"}, {"code", "spend_cap_exceeded"}, {"message", "Cap."}}));
         ex.end_chunks();
       },
       "spend_cap", false, "Cap."},
      {"final response with an error member",
       [](ServerExchange& ex) {
         stream_head(ex);
         Json response = final_response("text");
         response["error"] = {{"message", "Azure backend failed.\nTry later."}};
         ex.send_chunk(event(completed(response)));
         ex.end_chunks();
       },
       "upstream", false, "Try later."},
      {"terminal event without a response",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk(event({{"type", "response.failed"}}));
         ex.end_chunks();
       },
       "parse", false, "response.failed event without a response object"},
      {"2xx body not json", [](ServerExchange& ex) { ex.send_whole(200, "application/json", "{\"output_text\":"); },
       "parse", false, "native response not JSON: ..."},
      {"connection lost mid-stream",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk(event(delta("partial")));
         ex.send_raw("40\r\nshort");
       },
       "network", true, "native response read failed: transport failure: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.script);
    expect_error(run(proxy.client(), brenn_request()), c.code, c.retryable, c.message);
    EXPECT_EQ(proxy.server.requests().size(), 1u);
  }
}

TEST(NativeModelClient, EachSizeBoundEndsTheCall) {
  static constexpr std::size_t mib = 1024 * 1024;
  const std::vector<ErrorCase> cases = {
      {"stream above 32 MiB",
       [](ServerExchange& ex) {
         stream_head(ex);
         std::string comments;
         while (comments.size() < mib) comments += ":" + std::string(1022, 'c') + "\n";
         for (int i = 0; i < 34 && ex.send_chunk(comments); ++i) {
         }
         ex.end_chunks();
       },
       "upstream", false, "native response stream exceeded the bounded size"},
      {"one data line above 4 MiB",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk("data: ");
         const std::string block(64 * 1024, 'x');
         for (std::size_t sent = 0; sent <= 4 * mib && ex.send_chunk(block); sent += block.size()) {
         }
         ex.end_chunks();
       },
       "upstream", false, "a native response stream event exceeded the bounded size"},
      {"event data lines above 4 MiB",
       [](ServerExchange& ex) {
         stream_head(ex);
         const std::string line = "data: " + std::string(64 * 1024, 'y') + "\n";
         for (std::size_t sent = 0; sent <= 4 * mib && ex.send_chunk(line); sent += line.size()) {
         }
         ex.end_chunks();
       },
       "upstream", false, "a native response stream event exceeded the bounded size"},
      {"output deltas above 2 MiB",
       [](ServerExchange& ex) {
         stream_head(ex);
         const std::string chunk = event(delta(std::string(64 * 1024, 'z')));
         for (std::size_t sent = 0; sent <= 2 * mib && ex.send_chunk(chunk); sent += 64 * 1024) {
         }
         ex.end_chunks();
       },
       "upstream", false, "native response output exceeded the bounded size"},
      {"whole body above 2 MiB",
       [](ServerExchange& ex) { ex.send_whole(200, "application/json", std::string(2 * mib + 1, ' ')); }, "upstream",
       false, "native response exceeded the bounded body limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.script);
    expect_error(run(proxy.client(), brenn_request()), c.code, c.retryable, c.message);
  }
}

TEST(NativeModelClient, RetriesOnceAtTheRoleCeilingWhenStoppedAtTheOutputCap) {
  struct Case {
    const char* name;
    ModelRole role;
    std::optional<std::uint32_t> budget;
    std::vector<Json> responses;  // one per request
    std::vector<std::uint32_t> caps_sent;
    std::optional<std::string> text;  // none: the call fails
    bool truncated;
  };
  const Json incomplete_with_text = final_response("partial", "incomplete");
  Json incomplete_without_text = final_response("", "incomplete");
  incomplete_without_text.erase("output_text");
  const std::vector<Case> cases = {
      {"second attempt answers",
       ModelRole::Brenn,
       16000,
       {incomplete_with_text, final_response("final")},
       {20096, 32000},
       "final",
       false},
      {"second attempt stops at the cap too",
       ModelRole::Brenn,
       16000,
       {incomplete_with_text, final_response("second partial", "incomplete")},
       {20096, 32000},
       "second partial",
       true},
      {"already at the ceiling",
       ModelRole::Quorin,
       std::nullopt,
       {incomplete_without_text},
       {64000},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> served{0};
    Proxy proxy([&](ServerExchange& ex) {
      const std::size_t index = std::min(served++, c.responses.size() - 1);
      stream_head(ex);
      ex.send_chunk(event(delta("abc")));
      ex.send_chunk(event({{"type", "response.incomplete"}, {"response", c.responses[index]}}));
      ex.end_chunks();
    });
    auto request = brenn_request();
    request.role = c.role;
    request.max_output_tokens = c.budget;
    request.shared = new_model_call_shared();
    ObservedStates observed;
    set_model_call_observer(*request.shared, observed.observer());

    auto outcome = run(proxy.client(), request);
    const auto requests = proxy.server.requests();
    ASSERT_EQ(requests.size(), c.caps_sent.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(Json::parse(requests[i].body)["max_output_tokens"], c.caps_sent[i]);
      EXPECT_FALSE(requests[i].has_header("x-zorvik-context-hash"));
    }
    // Every attempt starts from a cleared live state.
    std::size_t connecting = 0;
    for (const auto& [state, chars] : observed.seen) {
      if (state == "connecting") {
        ++connecting;
        EXPECT_EQ(chars, 0u);
      }
    }
    EXPECT_EQ(connecting, c.caps_sent.size());
    EXPECT_EQ(model_call_visible_text(*request.shared), "abc");
    if (c.text) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->text, *c.text);
      EXPECT_EQ(outcome->truncated, c.truncated);
    } else {
      expect_error(outcome, "parse", false,
                   "Responses API returned no output text (reasoning consumed the 64000-token output budget: 0 "
                   "reasoning tokens, effort xhigh)");
    }
  }
}

TEST(NativeModelClient, CancelledMidStreamWithinASecondAndTheConnectionCloses) {
  enum class Mode { stop_token, drop };
  for (Mode mode : {Mode::stop_token, Mode::drop}) {
    SCOPED_TRACE(mode == Mode::stop_token ? "stop token" : "dropped call");
    std::promise<bool> peer_closed;
    Proxy proxy([&](ServerExchange& ex) {
      stream_head(ex);
      ex.send_chunk(event(created("m")));
      ex.send_chunk(event(delta("Hi")));
      peer_closed.set_value(ex.wait_peer_closed(5s));
    });
    auto closed = peer_closed.get_future();
    auto client = proxy.client();
    auto request = brenn_request();
    request.shared = new_model_call_shared();
    auto shared = request.shared;

    std::optional<ModelCall> call(client.call(std::move(request)));
    Clock::time_point stop_at;
    if (mode == Mode::stop_token) {
      std::stop_source source;
      std::thread stopper([&] {
        const auto give_up = Clock::now() + 5s;
        while (model_call_visible_chars(*shared) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(2ms);
        stop_at = Clock::now();
        source.request_stop();
      });
      EXPECT_FALSE(call->wait(source.get_token()));
      stopper.join();
      while (!call->finished() && Clock::now() - stop_at < 5s) std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(call->finished());
    } else {
      const auto give_up = Clock::now() + 5s;
      while (model_call_visible_chars(*shared) == 0 && Clock::now() < give_up)
        ASSERT_FALSE(call->wait({}, Clock::now() + 2ms));
      stop_at = Clock::now();
      call.reset();
    }
    EXPECT_LT(Clock::now() - stop_at, 1s);
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(model_call_visible_text(*shared), "Hi");
    call.reset();
  }
}

TEST(NativeModelClient, CallsShareAConnectionOnlyWhenTheirStreamEndedCleanly) {
  // A stream that stops short after its final response, before the body's end: the call does not
  // wait for the rest (the read time-out is long) and its connection is not kept.
  Proxy proxy(
      [](ServerExchange& ex) {
        stream_head(ex);
        ex.send_chunk(event(created("m")));
        ex.send_chunk(event(completed(final_response("answer"))));
        if (ex.request().body.find("stall after the end") != std::string::npos) {
          ex.stall(5s);
          ex.close_after();
          return;
        }
        ex.end_chunks();
      },
      test::TlsServerPlace{.keep_alive = true});
  const auto first = proxy.client();
  const auto second = proxy.client();
  for (const auto* client : {&first, &first, &second}) {
    auto outcome = run(*client, brenn_request());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->text, "answer");
  }
  EXPECT_EQ(proxy.server.connections(), 1);

  auto stalling = brenn_request();
  stalling.user = "stall after the end";
  const auto started = Clock::now();
  auto outcome = run(first, stalling);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->text, "answer");
  ASSERT_TRUE(run(second, brenn_request()));
  EXPECT_EQ(proxy.server.connections(), 2);
  EXPECT_EQ(proxy.server.requests().size(), 5u);
}

TEST(NativeModelClient, WaitsForResponseDataAreBounded) {
  const std::vector<ErrorCase> cases = {
      {"silence before the response head", [](ServerExchange& ex) { ex.stall(3s); }, "timeout", false,
       "native request failed: timed out: ..."},
      {"silence in the middle of the stream",
       [](ServerExchange& ex) {
         stream_head(ex);
         ex.send_chunk(event(created("m")));
         ex.stall(3s);
       },
       "timeout", false, "native response read failed: timed out: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.script);
    const auto started = Clock::now();
    expect_error(run(proxy.client(300ms), brenn_request()), c.code, c.retryable, c.message);
    EXPECT_LT(Clock::now() - started, 2s);
  }
}

// A socket that listens but never accepts: the kernel completes TCP, TLS never starts.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(NativeModelClient, TransportFailuresBeforeAnAnswer) {
  // Connection refused: a port that was just free.
  std::uint16_t free_port = 0;
  { free_port = SilentListener().port; }
  {
    ScopedEnv address("ZORVIK_MODEL_PROXY_URL", "https://127.0.0.1:" + std::to_string(free_port) + "/v1");
    auto client = new_native_model_client("t");
    ASSERT_TRUE(client);
    expect_error(run(*client, brenn_request()), "network", true, "native request failed: could not connect: ...");
  }
  // A handshake that never finishes is a connect time-out: "network", not "timeout".
  {
    SilentListener silent;
    ScopedEnv address("ZORVIK_MODEL_PROXY_URL", "https://127.0.0.1:" + std::to_string(silent.port) + "/v1");
    net::HttpsSettings settings;
    settings.user_agent = "t";
    settings.connect_timeout = 300ms;
    auto client = new_native_model_client_with("t", settings);
    ASSERT_TRUE(client);
    expect_error(run(*client, brenn_request()), "network", true, "native request failed: timed out: ...");
  }
  // A certificate outside the trusted store is refused before anything is sent.
  {
    LoopbackTlsServer server([](ServerExchange& ex) { ex.send_whole(200, "application/json", "{}"); });
    ScopedEnv address("ZORVIK_MODEL_PROXY_URL", server.url("/v1"));
    auto client = new_native_model_client("t");
    ASSERT_TRUE(client);
    expect_error(run(*client, brenn_request()), "network", true, "native request failed: could not connect: ...");
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(NativeModelClient, NothingIsSentUnlessTheRequestCanBeServed) {
  std::atomic<int> answered{0};
  LoopbackTlsServer server([&](ServerExchange& ex) {
    ++answered;
    ex.send_whole(200, "application/json", final_response("x").dump());
  });
  test::TrustedCa trust(server.ca_pem());
  struct Case {
    const char* name;
    std::optional<std::string> address;
    ModelRole role;
    std::string message;
  };
  const std::string port = std::to_string(server.port());
  const std::vector<Case> cases = {
      {"no proxy configured", std::nullopt, ModelRole::Brenn,
       "The model proxy is not configured in this installation; set ZORVIK_MODEL_PROXY_URL to its https address "
       "(for example https://proxy.example/v1)"},
      {"empty address", "", ModelRole::Brenn, "The model proxy is not configured in this installation..."},
      {"clear-text address", "http://127.0.0.1:" + port + "/v1", ModelRole::Brenn,
       "The configured model proxy address is not a usable https address"},
      {"auxiliary role", "https://127.0.0.1:" + port + "/v1", ModelRole::Other,
       "AgentSession model call requires a Kelvar role"},
  };
  auto client = new_native_model_client("t");
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv address("ZORVIK_MODEL_PROXY_URL", c.address);
    auto request = brenn_request();
    request.role = c.role;
    expect_error(run(*client, request), "parse", false, c.message);
  }
  EXPECT_EQ(server.connections(), 0);

  // Header values that would add header lines of their own, or cut the token short.
  {
    ScopedEnv address("ZORVIK_MODEL_PROXY_URL", server.url("/v1"));
    const std::string refused = "native request failed: request could not be sent: ...";
    for (const std::string& token : {std::string("t\r\nX-Injected: 1"), std::string("t\0u", 3)}) {
      auto broken = new_native_model_client(token);
      ASSERT_TRUE(broken);
      expect_error(run(*broken, brenn_request()), "network", true, refused);
    }
    auto request = brenn_request();
    request.context_hash = "abc\nX-Injected: 1";
    expect_error(run(*client, request), "network", true, refused);
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace zorvik::model
