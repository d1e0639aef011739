/*
 * Builds the default status and acknowledgement texts, appends a channel's own audit warnings, and
 * gets the channel control out of the type-erased slot in the program services. A caller takes the
 * pointer from channel_control and may pass it on unchecked, since start_channel handles a null
 * one.
 */
#include "core/channels/channel_spec.h"

#include <utility>

#include "base/diagnostic.h"
#include "core/foundation/audit.h"

namespace zorvik::channels {

std::string channel_status_text(std::size_t active_jobs) {
  return "\xE2\x97\x8F Active jobs: " + std::to_string(active_jobs) +
         "\n\xE2\x97\x8F Bot: connected\n\xE2\x97\x8F Loop: running";
}

std::string channel_ack_text(std::string_view job_id) {
  return "\xE2\x96\xB6 working on it (job " + std::string(job_id) + "). I'll reply when it's done.";
}

void record_channel_audit(std::string_view surface, std::string kind, std::string summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = "warning";
  event.summary = std::move(summary);
  event.surface = std::string(surface);
  event.details = std::move(details);
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

ChannelControl* channel_control(const foundation::ProgramServices* services) {
  if (!services) return nullptr;
  // The pointer form of any_cast gives null instead of throwing when the slot is empty or holds
  // another type. The stored type must be exactly ChannelControl*: a pointer stored as a derived
  // class would not be found.
  ChannelControl* const* control = std::any_cast<ChannelControl*>(&services->channels);
  return control ? *control : nullptr;
}

void start_channel(ChannelControl* control, std::string_view channel, std::string_view absent) {
  if (control) {
    control->start(channel);
    return;
  }
  diagnostic_line(channel, std::string(absent));
}

}  // namespace zorvik::channels
