#include "core/model/curl_model_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/crypto.h"
#include "base/slot.h"
#include "base/unicode.h"
#include "platform/runtime.h"

namespace zorvik::model {

namespace {

constexpr std::string_view kCurlProgram = "/usr/bin/curl";
// curl's time limit: the seconds left until the phase's end, rounded up, so that a long phase
// is not cut at a fixed minute; a deadline already passed still gives curl one second to fail.
std::string deadline_max_time(const platform::Deadline& deadline) {
  if (!deadline) return std::to_string(kDefaultCurlMaxTimeSeconds);
  const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - platform::Clock::now()).count();
  return std::to_string(std::max<std::int64_t>(left, 1));
}

#ifdef ZORVIK_TEST_SEAMS
Slot<std::string>& seam_program() {
  static Slot<std::string> slot;
  return slot;
}
Slot<std::string>& seam_max_time() {
  static Slot<std::string> slot;
  return slot;
}
std::string curl_program() { return seam_program().get().value_or(std::string(kCurlProgram)); }
std::string max_time(const platform::Deadline& deadline) {
  return seam_max_time().get().value_or(deadline_max_time(deadline));
}
#else
std::string curl_program() { return std::string(kCurlProgram); }
std::string max_time(const platform::Deadline& deadline) { return deadline_max_time(deadline); }
#endif

// A line break would end the header early and let the rest of the token pose as headers of
// its own; the token is refused before anything starts.
bool fits_one_header_line(std::string_view bearer) {
  for (unsigned char c : bearer)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The stop reason the watch task saw, if any.
class HaltWatch {
 public:
  void set(foundation::OutboundStop reason) {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  std::optional<foundation::OutboundStop> seen() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  std::mutex mutex_;
  std::optional<foundation::OutboundStop> reason_;
};

// The watch task borrows the exchange's state, so it is stopped and joined before that goes.
struct WatchTask {
  platform::TaskHandle task;
  explicit WatchTask(platform::TaskHandle handle) : task(std::move(handle)) {}
  WatchTask(const WatchTask&) = delete;
  WatchTask& operator=(const WatchTask&) = delete;
  ~WatchTask() { end(); }
  void end() {
    if (!task.valid()) return;
    task.request_stop();
    task.join();
  }
};

Error abandoned_error() { return {"network", "model request was abandoned by its caller", false}; }

constexpr std::string_view kStoppedCode = "stopped";
Error stopped_error() { return {std::string(kStoppedCode), "curl was stopped before it finished", false}; }

}  // namespace

std::vector<std::string> curl_model_arguments(const CurlModelRequest& request) {
  std::vector<std::string> args{
      // Ignore ~/.curlrc: nothing outside this list may change how the request is made.
      "-q", "-sS",
      "-X", "POST",
      "-H", std::string(kCurlBearerHeaderSource),
      "-H", "Content-Type: application/json",
      "-H", fmt::format("X-Zorvik-Surface: {}", request.surface),
  };
  if (auto role = role_text_name(request.role)) {
    args.emplace_back("-H");
    args.push_back(fmt::format("X-Zorvik-Model-Role: {}", *role));
  }
  if (request.context_hash && !request.context_hash->empty()) {
    args.emplace_back("-H");
    args.push_back(fmt::format("X-Zorvik-Context-Hash: {}", *request.context_hash));
  }
  args.emplace_back("--max-time");
  args.push_back(max_time(request.deadline));
  args.emplace_back("--data-binary");
  args.emplace_back("@-");
  args.emplace_back(request.url);
  return args;
}

Error halt_reason_error(foundation::OutboundStop reason) {
  switch (reason) {
    case foundation::OutboundStop::halted:
      return {"input_halted", "model request terminated by global halt", false};
    case foundation::OutboundStop::approval_pending:
      return {"approval_pending", "model request terminated while human approval is pending", false};
    case foundation::OutboundStop::lease_expired:
      break;
  }
  return {"input_cancelled", "model request cancelled because its global execution lease expired", false};
}

void kill_curl_tree(platform::ChildProcess& child) {
  if (child.reaped()) return;
  child.kill_group();
  (void)child.wait({}, std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

std::string curl_error_detail(std::string_view err) {
  return std::string(unicode::trim_white_space(unicode::to_valid_utf8(err)));
}

namespace {

// Runs the child to its end; {"stopped", ...} when `stop` is requested first (the child's whole
// group is then killed). Only the leased runner below calls it.
Result<CurlChildOutput> run_curl_child(const CurlChildRequest& request, std::stop_token stop) {
  if (!fits_one_header_line(request.bearer))
    return fail(model_error_auth("the account token holds a line break or control character"));
  if (stop.stop_requested()) return fail(stopped_error());

  platform::ChildSpec spec;
  spec.argv.push_back(curl_program());
  spec.argv.insert(spec.argv.end(), request.arguments.begin(), request.arguments.end());
  spec.stdin_mode = platform::ChildStream::pipe;
  spec.stdout_mode = platform::ChildStream::pipe;
  spec.stderr_mode = platform::ChildStream::pipe;
  // Built in place, so no other copy of the token is left behind in memory.
  SecretString header;
  if (!request.bearer.empty()) {
    header.mutable_value().reserve(request.bearer.size() + 32);
    header.mutable_value().append("Authorization: Bearer ").append(request.bearer).push_back('\n');
    spec.fd3_input = std::string_view(header.view());
  }

  auto started = platform::ChildProcess::start(spec);
  header.wipe();
  if (!started) return fail(model_error_network("curl spawn: " + started.error().message()));
  platform::ChildProcess& child = *started;

  CurlChildOutput output;
  const bool fed = child.communicate(request.body, output.out, output.err, stop);
  if (stop.stop_requested()) {
    kill_curl_tree(child);
    return fail(stopped_error());
  }
  if (!fed) {
    // The body could not be handed over whole: curl closed its input early.
    kill_curl_tree(child);
    return fail(model_error_network("write body: " + std::make_error_code(std::errc::broken_pipe).message()));
  }
  const auto exit = child.wait(stop);
  if (!exit || stop.stop_requested()) {
    kill_curl_tree(child);
    return fail(stopped_error());
  }
  output.exit = *exit;
  return output;
}

}  // namespace

Result<CurlChildOutput> run_leased_curl_child(const CurlChildRequest& request, std::stop_token stop) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return std::unexpected(halt_reason_error(lease.error()));
  if (!fits_one_header_line(request.bearer))
    return std::unexpected(model_error_auth("the account token holds a line break or control character"));
  if (stop.stop_requested()) return std::unexpected(abandoned_error());

  // The exchange ends early when the caller lets go or the stop engages; a task of its own
  // waits on the stop's watch and ends the exchange's waits when it fires.
  std::stop_source exchange;
  std::stop_callback forward_stop(stop, [&exchange] { exchange.request_stop(); });
  HaltWatch halt;
  WatchTask watch(platform::spawn_blocking("curl-halt-watch", [&halt, &exchange, &lease](std::stop_token watch_stop) {
    if (auto reason = foundation::poll_input_halt_watch(*lease, watch_stop)) {
      halt.set(*reason);
      exchange.request_stop();
    }
  }));
  // Unwatched, the exchange would run on through a stop: it does not run at all.
  if (!watch.task.valid()) return std::unexpected(model_error_network("curl halt watch: no thread is available"));

  auto ran = run_curl_child(request, exchange.get_token());
  if (!ran && ran.error().code == kStoppedCode) {
    watch.end();
    if (auto reason = halt.seen()) return std::unexpected(halt_reason_error(*reason));
    return std::unexpected(abandoned_error());
  }
  return ran;
}

Result<std::string> curl_model_transport(const CurlModelRequest& request, std::stop_token stop) {
  const auto arguments = curl_model_arguments(request);
  auto ran = ZORVIK_TRY(run_leased_curl_child({arguments, request.bearer, request.body}, stop));
  if (ran.exit.code == 0) return unicode::to_valid_utf8(ran.out);
  const std::string detail = curl_error_detail(ran.err);
  if (ran.exit.signal != 0)
    return std::unexpected(model_error_network(fmt::format("curl killed by signal {}: {}", ran.exit.signal, detail)));
  return std::unexpected(model_error_network(fmt::format("curl exit {}: {}", ran.exit.code, detail)));
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_curl_program(std::optional<std::string> path) {
  if (path)
    seam_program().put(std::move(*path));
  else
    seam_program().clear();
}
void set_curl_max_time(std::optional<std::string> seconds) {
  if (seconds)
    seam_max_time().put(std::move(*seconds));
  else
    seam_max_time().clear();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::model
