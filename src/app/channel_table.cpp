#include "app/channel_table.h"

#include <vector>

#include "base/diagnostic.h"
#include "core/broker/broker.h"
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
  explicit Runtime(const broker::Broker& broker)
      : rows(program_channel_table(), channel_routing::ChannelServices{agent::session_engine_runner(broker), {}, {}}) {}
  channel_routing::ChannelRuntime rows;
};

ProgramChannels::ProgramChannels(foundation::ProgramServices& services)
    : services_(services), runtime_(std::make_unique<Runtime>(*broker::broker_of(&services))) {
  services.channels = static_cast<channels::ChannelControl*>(this);
}

// The process ends without leaving the scope that made it; a test that makes one drops it once
// nothing it started reads its services.
ProgramChannels::~ProgramChannels() {
  close();
  static_cast<void>(stop_all(std::chrono::seconds(40)));
  // The services outlive this runtime: they must not keep pointing at it.
  if (auto* control = std::any_cast<channels::ChannelControl*>(&services_.channels); control && *control == this)
    services_.channels.reset();
}

void ProgramChannels::start(std::string_view channel) {
  if (closed_.load()) {
    diagnostic_line(channel, "the application is closing; not started");
    return;
  }
  runtime_->rows.start(channel);
}

bool ProgramChannels::stop(std::string_view channel, std::chrono::milliseconds limit) {
  return runtime_->rows.stop(channel, limit);
}

bool ProgramChannels::running(std::string_view channel) const { return runtime_->rows.running(channel); }

bool ProgramChannels::stop_all(std::chrono::milliseconds limit) { return runtime_->rows.stop_all(limit); }

void ProgramChannels::close() { closed_.store(true); }

}  // namespace zorvik::app
