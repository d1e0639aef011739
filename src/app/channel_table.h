// The program's channel runtime: made once by the desktop process with the table of every
// channel's row and put among the program's services as the channels' control, so that a connect,
// a switch-on and the start-up tasks start a row through it. The command line makes none and
// starts no channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/channels/channel_spec.h"
#include "core/foundation/program_services.h"

namespace zorvik::app {

class ProgramChannels final : public channels::ChannelControl {
 public:
  // Made before the first command or start-up task, which read `services` without a lock; the
  // jobs' and quick answers' turns run under the broker among them (program_services() has it).
  explicit ProgramChannels(foundation::ProgramServices& services);
  ~ProgramChannels() override;
  ProgramChannels(const ProgramChannels&) = delete;
  ProgramChannels& operator=(const ProgramChannels&) = delete;

  // No row starts once the runtime is closed.
  void start(std::string_view channel) override;
  bool stop(std::string_view channel, std::chrono::milliseconds limit) override;
  bool running(std::string_view channel) const override;
  bool stop_all(std::chrono::milliseconds limit) override;

  // From now on no row starts; the tasks running go on until stopped.
  void close();

 private:
  struct Runtime;
  foundation::ProgramServices& services_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<bool> closed_{false};
};

}  // namespace zorvik::app
