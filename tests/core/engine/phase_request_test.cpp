// The typed model phase request against a scripted client on a virtual clock: the budget check,
// the retry schedule, salvage after a stall or at the deadline, the stop signal in its three
// states, and the mapping of every client error code.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <limits>

#include "core/engine/phase_request.h"
#include "core/engine/turn_progress.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

using namespace std::chrono_literals;
using model::ModelRole;
using TimePoint = PhaseClock::TimePoint;

// One piece of a scripted stream. It has no effect until VirtualClock::wait_call passes its time,
// when the text joins the live state and the step's time becomes the last activity.
struct StreamStep {
  std::chrono::seconds at;  // after the attempt started
  std::string delta;
  std::optional<std::string> provider_model;
};

// One call of the client: what it streams and when (if ever) it ends.
struct Attempt {
  // Must be in ascending order of time, because the clock stops playing at the first step that
  // lies beyond the current wait.
  std::vector<StreamStep> stream;
  std::optional<std::chrono::seconds> finish_at = 1s;  // none: it never ends by itself
  model::ModelOutcome outcome;
  std::optional<std::chrono::seconds> stop_at;  // the owner presses stop at this point
};

// The default text is 11 characters long and the result reports 5 output tokens, and tests check
// both numbers further on.
model::ModelResult answer(std::string text = "{\"ok\":true}") {
  model::ModelResult r;
  r.text = std::move(text);
  r.provider_model = "gpt-test";
  r.provider_reported = true;
  r.output_tokens = 5;
  r.role = ModelRole::Brenn;
  return r;
}

Attempt answered(model::ModelResult result = answer()) { return Attempt{{}, 1s, std::move(result), {}}; }
Attempt failing(Error error) { return Attempt{{}, 1s, std::unexpected(std::move(error)), {}}; }
// The answer given here is never delivered: with no finish time, the wait ends by wake-up or stop.
// Anything the phase returns must therefore come from the streamed pieces.
Attempt hanging(std::vector<StreamStep> stream) { return Attempt{std::move(stream), std::nullopt, answer(), {}}; }

// Time that moves only when a wait makes it: a wait for a call jumps to the call's end or to the
// wake-up, whichever comes first, playing the call's stream on the way; a sleep jumps to its end.
class VirtualClock final : public PhaseClock {
 public:
  TimePoint start = TimePoint{} + 1000h;
  // Initialised from start, so it must stay declared after it.
  TimePoint current = start;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Runs after the sleep has been recorded and before the stop signal is looked at, so a test can
  // press stop in the middle of a chosen backoff.
  std::function<void()> on_sleep;
  StopSender* stop_sender = nullptr;

  // Called by the scripted client as each call is made. It fixes the moment that the attempt's
  // relative times count from and rewinds the stream, so a retry does not go on from the previous
  // attempt's position.
  void begin_attempt(Attempt attempt, std::shared_ptr<model::ModelCallShared> shared) {
    live_ = attempt;
    live_start_ = current;
    shared_ = std::move(shared);
    next_step_ = 0;
  }

  TimePoint now() override { return current; }

  std::optional<model::ModelOutcome> wait_call(model::ModelCall& call, std::stop_token stop, TimePoint wake) override {
    constexpr auto never = TimePoint::max();
    const TimePoint finish = live_.finish_at ? live_start_ + *live_.finish_at : never;
    const TimePoint stop_time = live_.stop_at ? live_start_ + *live_.stop_at : never;
    // The earliest of the three ends the wait. With a wake-up at 600 s, no finish and a stop at 20
    // s, time moves to 20 s and no stream step later than that is played.
    const TimePoint until = std::min({wake, finish, stop_time});
    // The position is kept between waits, so a step is played once even when the same call is
    // waited for several times.
    while (next_step_ < live_.stream.size() && live_start_ + live_.stream[next_step_].at <= until) {
      const auto& step = live_.stream[next_step_++];
      current = std::max(current, live_start_ + step.at);
      {
        // The inner block releases the text lock before the provider model is recorded and the
        // activity lock is taken, so the two locks are not held together here.
        std::lock_guard lock(shared_->text_mutex);
        shared_->visible_text += step.delta;
      }
      if (step.provider_model) model::record_provider_model(*shared_, *step.provider_model);
      std::lock_guard lock(shared_->activity_mutex);
      shared_->last_activity = current;
    }
    current = std::max(current, until);
    // Pressing stop comes before the check below, so this same wait already reports it. When stop
    // and finish fall on the same moment, the stop wins.
    if (stop_time == until && stop_sender != nullptr) stop_sender->fire();
    if (stop.stop_requested()) return std::nullopt;
    // A finish at exactly the wake-up time counts as finished. Otherwise the empty result tells
    // the caller that it was woken with the call still open.
    if (finish <= wake) return call.wait(stop);
    return std::nullopt;
  }

  bool sleep_until(TimePoint until, std::stop_token stop) override {
    // Stored as a length and not a time of day, and stored even if the sleep is then cut short by
    // a stop. A stopped sleep returns false and leaves the time where it was.
    sleeps.push_back(until - current);
    if (on_sleep) on_sleep();
    if (stop.stop_requested()) return false;
    current = std::max(current, until);
    return true;
  }

 private:
  Attempt live_;
  TimePoint live_start_;
  std::shared_ptr<model::ModelCallShared> shared_;
  std::size_t next_step_ = 0;
};

class ScriptedClient final : public model::ModelClient {
 public:
  explicit ScriptedClient(VirtualClock& clock, std::vector<Attempt> script)
      : clock_(clock), script_(script.begin(), script.end()) {}

  model::ModelCall call(model::ModelRequest request) const override {
    // Once the script has run out, further calls succeed with the default answer. A test that must
    // prove no extra call was made therefore has to count call_times.
    Attempt attempt = script_.empty() ? answered() : script_.front();
    if (!script_.empty()) script_.pop_front();
    call_times.push_back(clock_.now());
    shareds.push_back(request.shared);
    deadlines.push_back(request.deadline);
    clock_.begin_attempt(attempt, request.shared);
    // The call yields its outcome at once and ignores the stop token, since the clock decides when
    // it appears to end.
    return model::ModelCall([outcome = attempt.outcome](std::stop_token) { return outcome; });
  }

  mutable std::vector<TimePoint> call_times;
  mutable std::vector<std::shared_ptr<model::ModelCallShared>> shareds;
  mutable std::vector<platform::Deadline> deadlines;

 private:
  VirtualClock& clock_;
  mutable std::deque<Attempt> script_;
};

struct Fixture {
  VirtualClock clock;
  StopChannel stop = StopChannel::make();
  TurnLimits limits;
  ModelCallLog log;

  // Points into this same object, so a Fixture must not be copied or moved once built.
  Fixture() { clock.stop_sender = &stop.sender; }

  std::expected<ModelResponse, TurnFailure> run(const ScriptedClient& client, std::string_view purpose = "plan",
                                                std::chrono::seconds deadline_in = 3600s) {
    model::ModelRequest request;
    request.user = "hello";
    request.role = ModelRole::Brenn;
    return request_model_phase(request, limits, clock.now() + deadline_in, client, purpose, log, stop.signal,
                               ModelRole::Brenn, clock);
  }
};

TEST(PhaseRequest, NetworkFailuresFollowTheScheduleAndKeepOneTrace) {
  test::ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", "https://proxy.example.test/v1");
  Fixture f;
  const std::string cause = std::string(450, 'c');
  // Eight failures are the first attempt and seven retries. The waits double from 1 s to 16 s and
  // are then capped at 30 s.
  ScriptedClient client(f.clock, std::vector<Attempt>(8, failing(model::model_error_network(cause))));
  auto result = f.run(client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.code, "model_network");
  EXPECT_EQ(result.error().status, TurnStatus::failed);
  const std::vector<std::chrono::nanoseconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(f.clock.sleeps, expected);
  EXPECT_EQ(client.call_times.size(), 8u);
  EXPECT_NE(result.error().error.message.find("(proxy.example.test)"), std::string::npos)
      << result.error().error.message;
  EXPECT_NE(result.error().error.message.find("blocks proxy.example.test is the usual cause"), std::string::npos);
  // The cause is 450 characters long but just 400 follow the label, which shows where it is cut.
  EXPECT_TRUE(result.error().error.message.ends_with("Cause: " + std::string(400, 'c')));

  ASSERT_EQ(f.log.traces.size(), 1u);
  // Eight attempts are charged to the turn's budget as one model call and leave one trace.
  EXPECT_EQ(f.log.model_calls, 1u);
  EXPECT_EQ(f.log.traces[0].outcome_status, "model_error");
  EXPECT_EQ(f.log.traces[0].validation_status, "not_applicable");
}

TEST(PhaseRequest, AnsweredRetryCountsAsOneCall) {
  Fixture f;
  const Attempt down = failing(model::model_error_network("connection refused"));
  ScriptedClient client(f.clock, {down, down, down, answered()});
  auto result = f.run(client);
  ASSERT_TRUE(result) << result.error().error.message;
  EXPECT_EQ(result->text, "{\"ok\":true}");
  EXPECT_FALSE(result->host_cut_off.has_value());
  EXPECT_EQ(result->written_chars, 11u);
  EXPECT_EQ(f.log.model_calls, 1u);
  ASSERT_EQ(f.log.traces.size(), 1u);
  EXPECT_EQ(f.log.traces[0].outcome_status, "response_received");
  EXPECT_EQ(f.log.traces[0].tokens_out, 5u);
  // Every attempt starts from a cleared live state, shared by all of them.
  for (const auto& shared : client.shareds) EXPECT_EQ(shared, client.shareds.front());
}

// Every attempt tells the client when the phase ends, so a transport with a time limit of its
// own does not cut a long phase at a fixed mark of its own.
TEST(PhaseRequest, EveryAttemptCarriesThePhasesDeadline) {
  Fixture f;
  const Attempt down = failing(model::model_error_network("connection refused"));
  ScriptedClient client(f.clock, {down, answered()});
  // Taken before the run, so the second attempt, which starts later, must carry this same moment
  // and not a fresh 900 s.
  const TimePoint deadline = f.clock.now() + 900s;
  ASSERT_TRUE(f.run(client, "plan", 900s));
  ASSERT_EQ(client.deadlines.size(), 2u);
  for (const auto& given : client.deadlines) EXPECT_EQ(given, deadline);
}

TEST(PhaseRequest, OtherFailuresRetryTwiceUnlessTheyMayNot) {
  {
    Fixture f;
    Error busy = model::model_error_upstream("overloaded");
    busy.retryable = true;
    ScriptedClient client(f.clock, std::vector<Attempt>(3, failing(busy)));
    auto result = f.run(client);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.code, "model_upstream");
    EXPECT_EQ(result.error().error.message, "overloaded");
    const std::vector<std::chrono::nanoseconds> expected = {400ms, 800ms};
    EXPECT_EQ(f.clock.sleeps, expected);
  }
  {
    Fixture f;
    ScriptedClient client(f.clock, {failing(model::model_error_upstream("bad request"))});
    auto result = f.run(client);
    EXPECT_EQ(result.error().error.code, "model_upstream");
    EXPECT_TRUE(f.clock.sleeps.empty());
    EXPECT_EQ(client.call_times.size(), 1u);
  }
  {
    // A retry that would start at or after the deadline is not made.
    Fixture f;
    Error busy = model::model_error_upstream("overloaded");
    busy.retryable = true;
    Attempt quick = failing(busy);
    // Failing after no time at all puts the first retry, due after 400 ms, exactly on the 400 ms
    // deadline. The phase then gives up without sleeping. The request is made directly because the
    // fixture's helper takes whole seconds.
    quick.finish_at = 0s;
    ScriptedClient client(f.clock, {quick, quick});
    model::ModelRequest request;
    auto result = request_model_phase(request, f.limits, f.clock.now() + 400ms, client, "plan", f.log, f.stop.signal,
                                      ModelRole::Brenn, f.clock);
    EXPECT_EQ(result.error().error.code, "model_upstream");
    EXPECT_TRUE(f.clock.sleeps.empty());
  }
}

TEST(PhaseRequest, StopDuringBackoffCancelsAndDropsThePendingError) {
  Fixture f;
  f.clock.on_sleep = [&] {
    // The second backoff is the 2 s one. Two calls have been made by then, no third may follow,
    // and the result is the cancellation and not the network error that was waiting to be retried.
    if (f.clock.sleeps.size() == 2) f.stop.sender.fire();
  };
  ScriptedClient client(f.clock, std::vector<Attempt>(8, failing(model::model_error_network("down"))));
  auto result = f.run(client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_turn_failure());
  EXPECT_EQ(f.clock.sleeps.back(), std::chrono::nanoseconds(2s));
  EXPECT_EQ(client.call_times.size(), 2u);
  EXPECT_EQ(f.log.traces[0].outcome_status, "cancelled");
}

TEST(PhaseRequest, StopDuringTheCallCancelsIt) {
  Fixture f;
  // Text and a provider model have both arrived by 5 s, enough to be kept after a stall, yet the
  // stop at 20 s discards them.
  Attempt slow = hanging({{5s, "par", "gpt-test"}});
  slow.stop_at = 20s;
  ScriptedClient client(f.clock, {slow});
  auto result = f.run(client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_turn_failure());
  EXPECT_EQ(f.clock.current - f.clock.start, 20s);
  EXPECT_EQ(f.log.traces[0].outcome_status, "cancelled");
}

TEST(PhaseRequest, AClosedStopSignalIsNoStop) {
  Fixture f;
  // The sender is about to be moved away and destroyed, so the clock must not keep a pointer to
  // it. The channel then closes without ever having fired, and the backoff and the retry must go
  // ahead as usual.
  f.clock.stop_sender = nullptr;
  { StopSender gone = std::move(f.stop.sender); }
  ScriptedClient client(f.clock, {failing(model::model_error_network("down")), answered()});
  auto result = f.run(client);
  ASSERT_TRUE(result);
  EXPECT_EQ(f.clock.sleeps.size(), 1u);
}

TEST(PhaseRequest, CutOffCallsKeepWhatWasStreamed) {
  struct Case {
    std::string name;
    Attempt attempt;
    std::chrono::seconds deadline_in;
    std::optional<bool> host_cut_off;  // none: the timeout error
    std::uint64_t elapsed;
  };
  std::vector<StreamStep> steady;
  // A piece every 300 s stays inside the 600 s idle limit, and the script runs to 6000 s, well
  // past the 1000 s deadline. The pieces at 300, 600 and 900 s are played. Just the first names
  // the provider model, which is enough for the whole answer.
  for (int i = 1; i <= 20; ++i)
    steady.push_back(
        {std::chrono::seconds(i * 300), "ab", i == 1 ? std::optional<std::string>("gpt-live") : std::nullopt});
  // In the stall case the last activity is at 10 s and the idle limit adds 600 s, hence 610. A
  // true flag means cut off for silence and false means cut off by the deadline. Partial text is
  // kept only if it is not blank and a provider model was reported; otherwise the phase ends as a
  // timeout.
  const std::vector<Case> cases = {
      // Silent for the idle limit after a partial answer: cut off as stalled.
      {"stall", hanging({{10s, "{\"partial\":", "gpt-live"}}), 3600s, true, 610},
      // Still streaming at the deadline: never cut off for idleness, only at the deadline.
      {"deadline", hanging(steady), 1000s, false, 1000},
      {"no provider", hanging({{10s, "text", std::nullopt}}), 3600s, std::nullopt, 0},
      {"blank text", hanging({{10s, " \n ", "gpt-live"}}), 3600s, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedClient client(f.clock, {c.attempt});
    auto result = f.run(client, "plan", c.deadline_in);
    ASSERT_EQ(result.has_value(), c.host_cut_off.has_value()) << c.name;
    // A cut-off call is not tried again, even though the stall leaves most of the 3600 s unused.
    EXPECT_EQ(client.call_times.size(), 1u) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), model_timeout_failure()) << c.name;
      EXPECT_EQ(f.log.traces[0].outcome_status, "timeout") << c.name;
      continue;
    }
    EXPECT_EQ(result->host_cut_off, c.host_cut_off) << c.name;
    EXPECT_EQ(result->elapsed_secs, c.elapsed) << c.name;
    EXPECT_TRUE(result->truncated);
    EXPECT_TRUE(result->provider_reported);
    EXPECT_EQ(result->provider_model, "gpt-live");
    // The token count comes with a finished result, which a cut-off call never delivers.
    EXPECT_EQ(result->output_tokens, 0u);
    EXPECT_EQ(result->written_chars, result->text.size());
    EXPECT_EQ(f.log.traces[0].outcome_status, "response_received");
  }
}

TEST(PhaseRequest, RefusalsBeforeAnyCall) {
  {
    // The budget refuses a plan at a limit of one call; no trace, no call.
    Fixture f;
    f.limits.max_model_calls = 1;
    ScriptedClient client(f.clock, {answered()});
    auto refused = f.run(client, "plan");
    EXPECT_EQ(refused.error().error.code, "budget_exhausted");
    EXPECT_TRUE(f.log.traces.empty());
    EXPECT_TRUE(client.call_times.empty());
    // The refused plan used up nothing, so the single allowed call is still there for the respond
    // phase.
    EXPECT_TRUE(f.run(client, "respond").has_value());
  }
  {
    Fixture f;
    ScriptedClient client(f.clock, {answered()});
    auto late = f.run(client, "plan", 0s);
    EXPECT_EQ(late.error(), model_timeout_failure());
    EXPECT_TRUE(client.call_times.empty());
    // A deadline that has already passed leaves a trace, unlike the budget refusal above, though
    // neither reaches the client.
    EXPECT_EQ(f.log.traces[0].outcome_status, "timeout");
  }
  {
    // An answer without provenance fails its trace check and is not retried.
    Fixture f;
    model::ModelResult unreported = answer();
    unreported.provider_reported = false;
    ScriptedClient client(f.clock, {answered(unreported), answered()});
    EXPECT_EQ(f.run(client).error().error.code, "model_provenance_missing");
    EXPECT_EQ(client.call_times.size(), 1u);
    EXPECT_EQ(f.log.traces[0].validation_status, "invalid_provenance");
  }
}

TEST(PhaseRequest, ProgressOfTheTurnGoesIdleAtTheEnd) {
  Fixture f;
  register_turn_progress("turn-p");
  f.log.progress_key = "turn-p";
  ScriptedClient client(f.clock, {answered()});
  ASSERT_TRUE(f.run(client));
  // Streaming reports reach the turn's progress through the live state's observer.
  model::notify_model_observer(*client.shareds[0], "thinking");
  EXPECT_EQ(session_progress_snapshot("turn-p")->model_state, "thinking");
  // The script is used up, so this run gets the client's default answer.
  ASSERT_TRUE(f.run(client));
  EXPECT_FALSE(session_progress_snapshot("turn-p")->model_state.has_value());
  remove_turn_progress("turn-p");
}

TEST(PhaseRequest, MapModelError) {
  test::ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", "https://models.example.test/v1");
  const std::string generic = "A model phase failed.";
  struct Case {
    Error error;
    std::string code;
    std::string message;  // empty: check the network message separately
    TurnStatus status = TurnStatus::failed;
  };
  // A parse message is passed on up to 280 characters and replaced by the generic one at 281,
  // while a spend_cap message of 500 goes through whole. Blank messages are replaced as well. In
  // an unknown code, characters other than lower-case letters are dropped here and not converted,
  // so "Weird Code!" becomes "eirdode"; if nothing is left, the code is "other".
  const std::vector<Case> cases = {
      {{"auth", "Sign in again.", false}, "model_auth", "Sign in again."},
      {{"auth", "  ", false}, "model_auth", generic},
      {{"spend_cap", std::string(500, 's'), false}, "model_spend_cap", std::string(500, 's')},
      {{"parse", std::string(280, 'p'), false}, "model_parse", std::string(280, 'p')},
      {{"parse", std::string(281, 'p'), false}, "model_parse", generic},
      {{"upstream", "", true}, "model_upstream", generic},
      {{"timeout", "slow", true}, "timeout", model_timeout_failure().error.message, TurnStatus::timeout},
      {{"Weird Code!", "x", false}, "model_eirdode", generic},
      {{"!!", "x", false}, "model_other", generic},
  };
  for (const auto& c : cases) {
    const TurnFailure mapped = map_model_error(c.error);
    EXPECT_EQ(mapped.error.code, c.code) << c.error.code;
    EXPECT_EQ(mapped.error.message, c.message) << c.error.code;
    EXPECT_EQ(mapped.status, c.status) << c.error.code;
    EXPECT_EQ(mapped.error.retryable, c.error.retryable) << c.error.code;
  }
  const TurnFailure network = map_model_error(model::model_error_network("reset by peer"));
  EXPECT_TRUE(network.error.retryable);
  EXPECT_TRUE(
      network.error.message.starts_with("Quillmere could not reach its model service (models.example.test) after"));
  EXPECT_TRUE(network.error.message.ends_with("once the connection is back. Cause: reset by peer"));
}

TEST(PhaseRequest, DeadlineOfTheNonAnswerPhases) {
  VirtualClock clock;
  TurnLimits limits;
  // With no end set for the turn, the phase gets the default of 3600 s. A nearer end of the turn
  // wins, and an end that is already reached gives no deadline at all.
  EXPECT_EQ(phase_request_deadline(limits, std::nullopt, clock), clock.current + 3600s);
  EXPECT_EQ(phase_request_deadline(limits, clock.current + 60s, clock), clock.current + 60s);
  EXPECT_EQ(phase_request_deadline(limits, clock.current, clock), std::nullopt);
  limits.second_call_duration = 10s;
  // A configured 10 s still yields 600 s here, so so small a setting does not shorten the phase to
  // its own value.
  EXPECT_EQ(phase_request_deadline(limits, clock.current + 7200s, clock), clock.current + 600s);
}

// The process clock with real calls: streaming keeps a call alive past the idle limit, and a
// stalled one is cut off and its work stopped.
class StreamingClient final : public model::ModelClient {
 public:
  explicit StreamingClient(bool finish) : finish_(finish) {}
  model::ModelCall call(model::ModelRequest request) const override {
    return model::ModelCall(
        [shared = request.shared, finish = finish_, this](std::stop_token stop) -> model::ModelOutcome {
          model::record_provider_model(*shared, "gpt-live");
          // Eight pieces 15 ms apart take about 120 ms, twice the 60 ms idle limit set by the
          // test, while each gap stays well below it. The call survives only if idleness is
          // counted from the last piece and not from the start.
          for (int i = 0; i < 8; ++i) {
            model::append_visible_delta(*shared, "ab");
            if (!platform::sleep_for(15ms, stop)) return std::unexpected(Error{"network", "stopped", false});
          }
          if (finish) return answer();
          // Stands for a call that has gone silent. It returns early only through the stop token,
          // and the next line records that this is what happened.
          platform::sleep_for(std::chrono::hours(1), stop);
          stopped = stop.stop_requested();
          return std::unexpected(Error{"network", "stopped", false});
        });
  }
  // Atomic so that the call's work may set it from another thread while the test reads it.
  mutable std::atomic<bool> stopped{false};

 private:
  bool finish_;
};

TEST(PhaseRequest, SteadyClockMeasuresIdlenessFromTheLastActivity) {
  TurnLimits limits;
  limits.authority_time_limit = 60ms;
  StopChannel stop = StopChannel::make();
  {
    ModelCallLog log;
    StreamingClient client(true);
    auto result = request_model_phase(model::ModelRequest{}, limits, platform::Clock::now() + 10s, client, "plan", log,
                                      stop.signal, ModelRole::Brenn);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_FALSE(result->host_cut_off.has_value());
  }
  {
    ModelCallLog log;
    StreamingClient client(false);
    auto result = request_model_phase(model::ModelRequest{}, limits, platform::Clock::now() + 10s, client, "plan", log,
                                      stop.signal, ModelRole::Brenn);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(result->host_cut_off, true);
    EXPECT_EQ(result->text, "abababababababab");
    // Read with no wait in between, so the request has to let the stopped work finish before it
    // returns. The work also uses the client through its captured pointer, which would dangle if
    // it outlived this block.
    EXPECT_TRUE(client.stopped) << "the abandoned call's work was stopped before the request returned";
  }
}

}  // namespace
}  // namespace zorvik::engine
