/*
 * Carries one model request to a final result through retries, stalls, the deadline and
 * cancellation. request_model_phase opens a single trace with begin_model_call, runs its attempts
 * one after another over one shared live state, and then closes the trace through
 * mark_model_call_failed or check_model_trace. When the host cuts an attempt off,
 * salvage_streamed_response first tries to make a truncated answer of the text streamed so far;
 * only without one does the attempt count as failed. Time is read and waited for through the given
 * PhaseClock, so deadline, idle limit and backoff share one time line.
 */
#include "core/engine/phase_request.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "core/engine/evidence_records.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/service_config.h"
#include "core/model/model_client.h"
#include "net/url.h"

namespace zorvik::engine {

namespace {

// This limit counts bytes and decides whether a message is passed on whole; the one below counts
// scalar values and cuts the cause.
constexpr std::size_t kShortMessageBytes = 280;
constexpr std::size_t kNetworkCauseChars = 400;
constexpr std::string_view kGenericPhaseFailure = "A model phase failed.";

class SteadyPhaseClock final : public PhaseClock {
 public:
  TimePoint now() override { return platform::Clock::now(); }

  std::optional<model::ModelOutcome> wait_call(model::ModelCall& call, std::stop_token stop, TimePoint wake) override {
    return call.wait(stop, wake);
  }

  bool sleep_until(TimePoint until, std::stop_token stop) override {
    const auto left = until - platform::Clock::now();
    // A moment already past needs no sleep; the result then only tells whether a stop is pending,
    // false meaning that it is.
    if (left <= platform::Clock::duration::zero()) return !stop.stop_requested();
    return platform::sleep_for(left, stop);
  }
};

// The host of the configured model proxy, as the network message names it.
std::string model_proxy_host() {
  // Without a configured URL, or when it does not parse or has no host, the fallback phrase still
  // fits the sentence in network_message.
  if (const auto base = foundation::model_proxy_base_url()) {
    if (auto url = net::Url::parse(*base)) {
      if (auto host = url->part(net::UrlPart::host); host && !host->empty()) return *host;
    }
  }
  return "its model proxy";
}

std::string network_message(std::string_view cause) {
  const std::string host = model_proxy_host();
  return "Quillmere could not reach its model service (" + host +
         ") after retrying for about two minutes. This is a network path problem on this computer or a brief "
         "outage — a VPN, firewall, or DNS filter that blocks " +
         host +
         " is the usual cause. Nothing you asked for was lost; send the message again once the connection is "
         "back. Cause: " +
         std::string(unicode::take_scalars(cause, kNetworkCauseChars));
}

// Decides how much of the client's own message is passed on. Authentication and spend-cap texts
// pass whole, parse and upstream texts only up to 280 bytes, and a network cause is wrapped in a
// longer explanation even when blank. Everything else becomes the generic sentence, as does a
// 281-byte upstream message.
std::string phase_failure_message(const Error& error) {
  const bool blank = unicode::trim_white_space(error.message).empty();
  if (error.code == model::kModelAuth || error.code == model::kModelSpendCap) {
    if (!blank) return error.message;
  } else if (error.code == error_code::parse || error.code == model::kModelUpstream) {
    if (!blank && error.message.size() <= kShortMessageBytes) return error.message;
  } else if (error.code == model::kModelNetwork) {
    return network_message(error.message);
  }
  return std::string(kGenericPhaseFailure);
}

std::string_view failed_outcome_word(TurnStatus status) {
  switch (status) {
    case TurnStatus::cancelled:
      return "cancelled";
    case TurnStatus::timeout:
      return "timeout";
    default:
      return "model_error";
  }
}

ModelResponse finished_response(model::ModelResult result) {
  // host_cut_off stays absent and elapsed_secs 0, which tells a model that finished by itself from
  // a salvaged answer.
  ModelResponse response{std::move(result)};
  response.written_chars = unicode::count_scalars(response.text);
  return response;
}

}  // namespace

PhaseClock& steady_phase_clock() {
  static SteadyPhaseClock clock;
  return clock;
}

std::optional<PhaseClock::TimePoint> phase_request_deadline(const TurnLimits& limits,
                                                            std::optional<PhaseClock::TimePoint> ceiling,
                                                            PhaseClock& clock) {
  // Read once, so the bound and the ceiling test refer to the same moment.
  const auto now = clock.now();
  const auto bound = now + std::chrono::duration_cast<platform::Clock::duration>(
                               std::max(limits.authority_time_limit, limits.second_call_duration));
  if (!ceiling) return bound;
  // No value means the ceiling has already passed, not that there is no deadline. Otherwise the
  // earlier time wins: limits of 120 s and 300 s give a bound of 300 s, which a ceiling 200 s away
  // shortens to 200 s.
  if (*ceiling <= now) return std::nullopt;
  return std::min(bound, *ceiling);
}

TurnFailure model_timeout_failure() {
  return turn_failure(
      error_code::timeout,
      "A model request did not return in time. The turn has no time limit of its own; this is a transport "
      "fault, and the loop retries or answers with what completed.",
      TurnStatus::timeout);
}

TurnFailure map_model_error(const Error& error) {
  TurnFailure mapped =
      error.code == error_code::timeout
          ? model_timeout_failure()
          : turn_failure_new("model_" + unicode::slugify_bounded(error.code), phase_failure_message(error));
  // The client's word on retrying is carried over in both cases, because request_model_phase
  // decides by this flag.
  mapped.error.retryable = error.retryable;
  return mapped;
}

std::expected<ModelResponse, TurnFailure> salvage_streamed_response(model::ModelCallShared& shared,
                                                                    model::ModelRole role,
                                                                    PhaseClock::TimePoint attempt_start, bool stalled,
                                                                    PhaseClock& clock) {
  std::string text = model::model_call_visible_text(shared);
  auto provider = model::model_call_provider_model(shared);
  // Without a model name check_model_trace would refuse the response anyway, and blank text is no
  // answer, so both end as a timeout.
  if (!provider || unicode::trim_white_space(text).empty()) return std::unexpected(model_timeout_failure());
  ModelResponse response;
  response.written_chars = unicode::count_scalars(text);
  response.text = std::move(text);
  response.provider_model = std::move(*provider);
  response.provider_reported = true;
  response.truncated = true;
  // This is the requested role, not one reported by the model.
  response.role = role;
  const auto elapsed = clock.now() - attempt_start;
  // Whole seconds of this attempt alone, rounded down and not below 0, so 59.9 s gives 59. Earlier
  // attempts and backoff are not included.
  response.elapsed_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  response.host_cut_off = stalled;
  return response;
}

std::expected<ModelResponse, TurnFailure> request_model_phase(model::ModelRequest request, const TurnLimits& limits,
                                                              PhaseClock::TimePoint deadline,
                                                              const model::ModelClient& client,
                                                              std::string_view purpose, ModelCallLog& log,
                                                              StopSignal& stop, model::ModelRole role,
                                                              PhaseClock& clock) {
  // A refused call returns here with no trace opened, so there is nothing to close. The retries
  // below all run under this one count and index.
  auto index =
      ZORVIK_TRY(begin_model_call(log, purpose, role, limits.max_successful_model_phases, limits.max_model_calls));

  auto shared =
      log.progress_key ? new_model_call_shared_with_progress(*log.progress_key) : model::new_model_call_shared();
  request.shared = shared;
  // The transport's own time limit follows the phase: a long phase is not cut short under it.
  request.deadline = deadline;
  const model::ModelRequest kept = std::move(request);
  // A closed signal never requests this token, so a signal whose sender went away is not
  // watched any more, as it should be.
  const std::stop_token stop_token = stop.stop_token();
  const auto idle_limit = std::chrono::duration_cast<platform::Clock::duration>(limits.authority_time_limit);

  // Network and other failures have separate counters and waits, so one kind does not use up the
  // retries of the other.
  std::uint32_t network_retries = 0;
  std::uint32_t other_retries = 0;
  auto network_backoff = std::chrono::duration_cast<platform::Clock::duration>(limits.network_backoff);
  platform::Clock::duration other_backoff = kOtherFirstBackoff;

  std::expected<ModelResponse, TurnFailure> result = std::unexpected(model_timeout_failure());
  for (;;) {
    model::close_model_call_shared(*shared);
    const auto attempt_start = clock.now();
    TurnFailure failure = model_timeout_failure();
    bool failed = true;
    // When the deadline has already passed, no call is made and the timeout failure stands. No
    // retry can follow either, because retry_at would also lie past the deadline.
    if (attempt_start < deadline) {
      model::ModelCall call = client.call(kept);
      for (;;) {
        // Worked out anew at each use, because streaming moves it. With an idle limit of 60 s and
        // the last activity 50 s into the attempt, it lies at 110 s; before any activity it counts
        // from the attempt's start.
        const auto idle_end = [&] {
          return model::model_call_last_activity(*shared).value_or(attempt_start) + idle_limit;
        };
        auto outcome = clock.wait_call(call, stop_token, std::min(deadline, idle_end()));
        // A finished outcome is taken first, even if a stop or the deadline came at the same time.
        if (outcome) {
          if (*outcome) {
            result = finished_response(std::move(**outcome));
            failed = false;
          } else {
            failure = map_model_error(outcome->error());
          }
          break;
        }
        // Comes before the time checks, so a cancelled turn does not end with a salvaged answer.
        if (stop_token.stop_requested()) {
          failure = cancelled_turn_failure();
          break;
        }
        const auto now = clock.now();
        const bool at_deadline = now >= deadline;
        // The wait may end at an idle point that fresh activity has since moved; then neither test
        // holds and the loop waits again. If both limits have passed, the deadline counts, and the
        // cut-off is not recorded as a stall.
        if (at_deadline || now >= idle_end()) {
          auto salvaged = salvage_streamed_response(*shared, kept.role, attempt_start, !at_deadline, clock);
          if (salvaged) {
            result = std::move(salvaged);
            failed = false;
          } else {
            failure = std::move(salvaged.error());
          }
          break;
        }
      }
      // Dropping the call here abandons it when it is still running.
    }
    if (!failed) break;

    // The flag is kept for the decision below and cleared in the failure itself, so the caller
    // does not see a request as retryable after its retries were handled here.
    const bool retryable = std::exchange(failure.error.retryable, false);
    result = std::unexpected(failure);
    if (!retryable) break;
    platform::Clock::duration wait{};
    if (failure.error.code == kModelNetworkFailure) {
      // The count is raised before the test, so a limit of 3 would allow three retries after the
      // first attempt, four attempts in all.
      if (++network_retries > kNetworkRetryLimit) break;
      wait = network_backoff;
      // The cap applies from the second wait on; the first is limits.network_backoff as given.
      network_backoff = std::min<platform::Clock::duration>(network_backoff * 2, kNetworkBackoffCap);
    } else {
      if (++other_retries > kOtherRetryLimit) break;
      wait = other_backoff;
      other_backoff *= 2;
    }
    const auto retry_at = clock.now() + wait;
    // With 10 s left and a wait of 16 s, sleeping would leave no time for an attempt. Ending now
    // returns the real failure instead of a later timeout.
    if (retry_at >= deadline) break;
    // A sleep cut short counts as a cancellation only when the token confirms it; otherwise the
    // next attempt starts.
    if (!clock.sleep_until(retry_at, stop_token) && stop_token.stop_requested()) {
      result = std::unexpected(cancelled_turn_failure());
      break;
    }
  }

  // Reached from every exit of the loop, so the turn's progress does not go on showing a streaming
  // model after success, failure or cancellation.
  if (log.progress_key) progress_model_idle(*log.progress_key);
  if (!result) {
    mark_model_call_failed(log, index, failed_outcome_word(result.error().status));
    return result;
  }
  // Salvaged answers pass through this check too. A refusal is returned without a retry, since the
  // loop is over, and the check has already closed the trace.
  ZORVIK_TRY(check_model_trace(log, index, role, *result));
  return result;
}

}  // namespace zorvik::engine
