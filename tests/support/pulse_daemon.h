// A real PulseAudio server for one test, in a temporary folder of its own: no default script, a
// native-protocol socket there (PULSE_SERVER points at it while this lives), one kind of input:
// a 48 kHz sine source, a pipe source (48 kHz stereo float) the test feeds exact samples, or none;
// and one kind of output: a null sink (48 kHz stereo float, "Speakers") whose monitor a
// `MonitorRecording` reads back through parec, or none. An idle null sink runs its clock two
// seconds ahead, so that a stream started on it alone is asked for audio only every two seconds;
// a recording of its monitor, started first, keeps it at 10 ms as a sound card is. As root the server only warns in
// this mode. Stopped and waited for when this goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  enum class Output { none, null_sink };

  explicit PulseDaemon(Input input, Output output = Output::none) {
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
    if (output == Output::null_sink) {
      script << "load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le "
                "sink_properties=device.description=Speakers\n";
      script << "set-default-sink speakers\n";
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

  std::string server() const { return "unix:" + socket_path(); }
  std::string socket_path() const { return (dir_.path() / "native").string(); }
  std::string fifo_path() const { return (dir_.path() / "fifo").string(); }

  // Interleaved stereo float samples into the pipe source. False when the server has not read
  // room for them within five seconds (it reads the pipe only while a capture records from it).
  bool feed(std::span<const float> samples) {
    if (fifo_ < 0) fifo_ = ::open(fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
      const ssize_t n = ::write(fifo_, bytes, left);
      if (n < 0 && errno == EAGAIN) {
        pollfd room{fifo_, POLLOUT, 0};
        if (::poll(&room, 1, 5000) != 1) return false;
        continue;
      }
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

// What the null sink plays, recorded from its monitor by parec as 48 kHz stereo float from the
// moment this is made until `stop()`.
class MonitorRecording {
 public:
  explicit MonitorRecording(const PulseDaemon& pulse) {
    const std::string out = (dir_.path() / "monitor.raw").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{"parec",        "--raw",        "--device=speakers.monitor", "--format=float32le",
                                  "--rate=48000", "--channels=2", "--latency-msec=10"};
    std::vector<std::string> env{"PULSE_SERVER=" + pulse.server(), "HOME=" + dir_.path().string(),
                                 "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("parec could not start");
    path_ = out;
    // Recording has begun once parec has written its first bytes.
    if (!wait_until([&] { return std::filesystem::exists(path_) && std::filesystem::file_size(path_) > 0; }, 10))
      throw std::runtime_error("parec recorded nothing");
  }
  ~MonitorRecording() { (void)stop(); }
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  // The frames recorded so far (parec writes them about every 10 ms).
  std::size_t frames_so_far() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    return error ? 0 : static_cast<std::size_t>(size / (2 * sizeof(float)));
  }

  // Ends the recording: the interleaved stereo samples recorded.
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float) / 2 * 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  TempDir dir_;
  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace zorvik::test
