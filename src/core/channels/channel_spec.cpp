#include "core/channels/channel_spec.h"

#include <atomic>

#include "base/diagnostic.h"

namespace zorvik::channels {

namespace {

std::atomic<ChannelControl*> g_channel_control{nullptr};

}  // namespace

void hand_in_channel_control(ChannelControl* control) { g_channel_control.store(control); }

ChannelControl* channel_control() { return g_channel_control.load(); }

void start_channel(std::string_view channel) {
  if (ChannelControl* control = channel_control()) {
    control->start(channel);
    return;
  }
  diagnostic_line(channel, "poller not available in this build; not started");
}

bool channel_running(std::string_view channel) {
  const ChannelControl* control = channel_control();
  return control && control->running(channel);
}

}  // namespace zorvik::channels
