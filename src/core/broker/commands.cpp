#include "core/broker/commands.h"

#include "core/broker/internal/runtime_tools.h"

namespace zorvik::broker {

// The same facts and serialiser as time.now, without its host pin: the page asks, nothing acts.
foundation::CommandOutcome time_now_body(const foundation::CommandRequest&) {
  auto info = current_time_info();
  if (!info) return std::unexpected(foundation::command_error_rejection(info.error()));
  return time_info_json(*info);
}

}  // namespace zorvik::broker
