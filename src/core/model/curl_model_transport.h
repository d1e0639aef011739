// The curl model transport: one JSON body POSTed to the model proxy by a `/usr/bin/curl` child,
// watched by the emergency stop for the whole exchange. Used by the chat model client; the
// leased child runner under it serves every other curl request too (the account calls, images,
// and the reports and submissions to the maker's web API).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/outbound_lease.h"
#include "core/model/model_client.h"
#include "platform/child_process.h"
#include "platform/runtime.h"

namespace zorvik::model {

// One exchange; every field is borrowed from the caller for the length of the call.
struct CurlModelRequest {
  std::string_view url;
  std::string_view bearer;
  std::string_view body;
  std::string_view surface;
  ModelRole role = ModelRole::Other;
  std::optional<std::string_view> context_hash;
  // The end of the caller's phase: curl's own time limit is the whole seconds left until it
  // (at least one). Without one the limit is kDefaultCurlMaxTimeSeconds.
  platform::Deadline deadline;
};

inline constexpr std::int64_t kDefaultCurlMaxTimeSeconds = 60;

// One curl child: `/usr/bin/curl` with `arguments` after it, the Authorization header of
// `bearer` (when not empty) on descriptor 3 and `body` on standard input. Every field is
// borrowed for the length of the call.
struct CurlChildRequest {
  const std::vector<std::string>& arguments;
  std::string_view bearer;
  std::string_view body;
};

// The finished child: how it ended and its two outputs as it wrote them.
struct CurlChildOutput {
  platform::ChildExit exit;
  std::string out;
  std::string err;
};

// What tells curl to read its Authorization header from descriptor 3.
inline constexpr std::string_view kCurlBearerHeaderSource = "@/dev/fd/3";

// The one way a curl child is started: it runs to its end only under an outbound lease, and its
// whole process group is killed as soon as the emergency stop engages, the lease lapses or `stop`
// is requested. There is no unleased way on purpose: a request the stop cannot reach would run on
// for its whole time limit after STOP ALL. Errors: {"auth", ...} for a token that cannot be one
// header line (nothing is started), {"network", "curl spawn: ..."}, {"network", "write body:
// ..."}, the halt error (see halt_reason_error) when the stop refuses or ends it, and a
// non-retryable "network" error when `stop` is requested.
Result<CurlChildOutput> run_leased_curl_child(const CurlChildRequest& request, std::stop_token stop = {});

// curl's standard error as messages show it: ill-formed UTF-8 replaced, trimmed.
std::string curl_error_detail(std::string_view err);

// curl's arguments after the program itself. The bearer is not among them: curl reads its
// Authorization header from descriptor 3, so no other local user can see the token in the
// process list.
std::vector<std::string> curl_model_arguments(const CurlModelRequest& request);

// The error of a stopped exchange: "input_halted", "approval_pending" or "input_cancelled",
// never retryable.
Error halt_reason_error(foundation::OutboundStop reason);

// Kills the child's whole process group and waits up to 2 seconds for it to be reaped.
void kill_curl_tree(platform::ChildProcess& child);

// The response body as text (ill-formed UTF-8 replaced), whatever the HTTP status; or a
// network error ("curl spawn: ", "write body: ", "wait curl: ", "curl exit N: ..."), or the
// halt error when the emergency stop engages or the lease lapses before curl is done. A
// requested `stop` ends the child too; its answer is then a non-retryable network error.
Result<std::string> curl_model_transport(const CurlModelRequest& request, std::stop_token stop = {});

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: the program started in place of /usr/bin/curl (none: that one again).
void set_curl_program(std::optional<std::string> path);
// Test builds only: the value passed to --max-time in place of the computed one (none: computed again).
void set_curl_max_time(std::optional<std::string> seconds);
}  // namespace test_seams
#endif

}  // namespace zorvik::model
