#include "app/channel_table.h"

#include <vector>

#include "core/channel_routing/runtime.h"
#include "core/channels/channel_spec.h"
#include "core/channels/email_in_channel.h"
#include "core/channels/slack_channel.h"
#include "core/channels/teams_channel.h"
#include "core/channels/telegram_channel.h"

namespace zorvik::app {

namespace {

// Every channel's row.
std::vector<channels::ChannelSpec> program_channel_table() {
  std::vector<channels::ChannelSpec> table;
  table.push_back(channels::telegram_channel_spec());
  table.push_back(channels::slack_channel_spec());
  table.push_back(channels::teams_channel_spec());
  table.push_back(channels::email_in_channel_spec());
  return table;
}

}  // namespace

struct ProgramChannels::Runtime {
  channel_routing::ChannelRuntime rows{program_channel_table()};
};

ProgramChannels::ProgramChannels() : runtime_(std::make_unique<Runtime>()) {
  channels::hand_in_channel_control(&runtime_->rows);
}

ProgramChannels::~ProgramChannels() { stop(std::chrono::seconds(40)); }

void ProgramChannels::stop(std::chrono::milliseconds limit) {
  if (channels::channel_control() == &runtime_->rows) channels::hand_in_channel_control(nullptr);
  static_cast<void>(runtime_->rows.stop_all(limit));
}

}  // namespace zorvik::app
