// The program's channel runtime: made once by the desktop process with the table of every
// channel's row and handed in as the channels' control, so that a connect, a switch-on and the
// start-up tasks start a row through it. The command line makes none and starts no channel.
#pragma once

#include <chrono>
#include <memory>

namespace zorvik::app {

class ProgramChannels {
 public:
  ProgramChannels();
  ~ProgramChannels();
  ProgramChannels(const ProgramChannels&) = delete;
  ProgramChannels& operator=(const ProgramChannels&) = delete;

  // Every row's task, each waited for at most `limit`; the control is taken back first.
  void stop(std::chrono::milliseconds limit);

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace zorvik::app
