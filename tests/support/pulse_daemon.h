// A real PulseAudio server for one test, in a temporary folder of its own: no default script, a
// native-protocol socket there (PULSE_SERVER points at it while this lives) and one kind of input:
// a 48 kHz sine source, a pipe source (48 kHz stereo float) the test feeds exact samples, or none.
// As root the server only warns in this mode. Stopped and waited for when this goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace zorvik::test {

class PulseDaemon {
 public:
  enum class Input { sine, pipe, none };

  explicit PulseDaemon(Input input) {
    const auto root = dir_.path();
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "runtime");
    std::ofstream script(root / "script.pa");
    if (input == Input::sine) {
      script << "load-module module-sine-source source_name=sine rate=48000 frequency=440\n";
      script << "set-default-source sine\n";
    } else if (input == Input::pipe) {
      script << "load-module module-pipe-source source_name=pipe file=" << fifo_path()
             << " format=float32le rate=48000 channels=2 source_properties=device.description=Ramp\n";
      script << "set-default-source pipe\n";
    }
    // The socket comes last: once it exists, the sources are there.
    script << "load-module module-native-protocol-unix socket=" << socket_path() << " auth-anonymous=1\n";
    script.close();
    const std::string home = "HOME=" + (root / "home").string();
    const std::string runtime = "PULSE_RUNTIME_PATH=" + (root / "runtime").string();
    const std::string xdg = "XDG_RUNTIME_DIR=" + (root / "runtime").string();
    const std::string script_path = (root / "script.pa").string();
    std::vector<std::string> args{"pulseaudio",
                                  "--daemonize=no",
                                  "-n",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--log-target=file:" + (root / "server.log").string(),
                                  "-F",
                                  script_path};
    std::vector<std::string> env{home, runtime, xdg, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("pulseaudio could not start");
    if (!wait_until([&] { return std::filesystem::exists(socket_path()); }, 10))
      throw std::runtime_error("pulseaudio did not open its socket");
    server_env_.emplace("PULSE_SERVER", "unix:" + socket_path());
  }

  ~PulseDaemon() {
    if (fifo_ >= 0) ::close(fifo_);
    server_env_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  std::string socket_path() const { return (dir_.path() / "native").string(); }
  std::string fifo_path() const { return (dir_.path() / "fifo").string(); }

  // Interleaved stereo float samples into the pipe source.
  bool feed(std::span<const float> samples) {
    if (fifo_ < 0) fifo_ = ::open(fifo_path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fifo_ < 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
      const ssize_t n = ::write(fifo_, bytes, left);
      if (n <= 0) return false;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int fifo_ = -1;
  std::optional<ScopedEnv> server_env_;
};

}  // namespace zorvik::test
