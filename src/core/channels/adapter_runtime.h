// Declared channels at work: a text delivered to an adapter's owner conversation, the poll loop
// that lists new messages, binds an owner by pairing code and answers the pairing conversation,
// and the start-up task that starts one loop per enabled adapter that can receive. Every request
// leaves through the pinned HTTPS road under an outbound lease of the emergency stop, and only to
// the origin the adapter's declaration names. Used by channels.send and the application's start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/channels/adapters.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/outbound_request.h"

namespace zorvik::channels {

inline constexpr std::string_view kNotPairedCode = "not_paired";
inline constexpr std::string_view kUpstreamCode = "upstream";

inline constexpr std::string_view kPairedText = "Paired. You can talk to me here now.";
inline constexpr std::string_view kCodeExpiredText = "That code has expired. Ask me for a new one.";
inline constexpr std::string_view kSenderLockedText =
    "That is too many wrong codes. I am going to stop answering this conversation.";
inline constexpr std::string_view kCodeRetiredText =
    "Too many wrong attempts across this channel. This code is dead; ask me for a new one.";
inline constexpr std::string_view kNoCodeText = "Send me the pairing code to link this conversation.";

// Keeps "approval_pending", "lease_expired" and "halted"; every other code becomes "upstream".
Error normalize_outbound_error(Error error);

// One request to the adapter's declared origin (a rendered URL elsewhere is refused), with the
// adapters' bounds: the response body as text, or "upstream" "adapter endpoint returned HTTP <n>".
Result<std::string> adapter_http_request(const AdapterSpec& spec, const std::string& url, web::HeaderList headers,
                                         std::optional<std::string> body, std::string_view method,
                                         foundation::OutboundLease& lease, std::stop_token stop = {});

// The text to the owner conversation bound at pairing.
Result<void> adapter_send_text(std::string_view id, std::string_view text);

struct InboundAdapterMessage {
  std::string id;
  std::string sender;
  std::string text;  // at most 4000 characters
};
// The messages of a listing response: at most the first 20 elements, malformed ones skipped.
std::vector<InboundAdapterMessage> extract_adapter_messages(const Json& response, const ReceiveSpec& receive);

// What one loop keeps from one cycle to the next: the ids its last completed cycle handled, so
// that an endpoint that ignores the cursor does not make the same messages count again.
struct PollMemory {
  std::set<std::string> handled;
};
// One cycle of the loop; its error is what the loop logs. `stop` abandons its requests (the
// application's end).
Result<void> run_adapter_poll_cycle(std::string_view id, PollMemory& memory, std::stop_token stop = {});

// The start-up task: one loop for every adapter whose declaration has a receive block and whose state is
// enabled, each a named task whose handle the channels keep.
void start_adapter_pollers();
// Stops and joins every loop started (the tests' end, the application's shutdown).
void stop_adapter_pollers();
// How many loops are running.
std::size_t running_adapter_pollers();

}  // namespace zorvik::channels
