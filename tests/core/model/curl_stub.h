// A stand-in for curl that the model transport runs in place of /usr/bin/curl: it records its
// argument vector, the header pipe on descriptor 3 and its standard input, then replays a reply.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/model/curl_model_transport.h"
#include "support/test_support.h"

namespace zorvik::test {

class CurlStub {
 public:
  struct Call {
    std::vector<std::string> argv;  // element 0 included
    std::string fd3;
    std::string stdin_text;
  };

  CurlStub() {
    script("cat \"$dir/reply.$n\" 2>/dev/null || cat \"$dir/reply\" 2>/dev/null; exit 0");
    model::test_seams::set_curl_program(program());
  }
  ~CurlStub() { model::test_seams::set_curl_program(std::nullopt); }
  CurlStub(const CurlStub&) = delete;
  CurlStub& operator=(const CurlStub&) = delete;

  std::string program() const { return (dir_.path() / "curl").string(); }
  // Runs another program instead (for example one that does not exist).
  void use_program(const std::string& path) { model::test_seams::set_curl_program(path); }

  // What every call prints, or only call `n` (counted from 1).
  void reply(const std::string& text) { write("reply", text); }
  void reply(int n, const std::string& text) { write("reply." + std::to_string(n), text); }

  // Shell run after recording, with $dir and $n set; it decides the output and exit.
  void script(const std::string& tail) {
    const auto path = dir_.path() / "curl";
    {
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\n"
          << "dir='" << dir_.path().string() << "'\n"
          << "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
          << "echo \"$n\" > \"$dir/count\"\n"
          << "printf '%s\\0' \"$0\" \"$@\" > \"$dir/argv.$n\"\n"
          << "cat <&3 > \"$dir/fd3.$n\" 2>/dev/null\n"
          << "cat > \"$dir/stdin.$n\"\n"
          << "touch \"$dir/started.$n\"\n"
          << tail << "\n";
    }
    ::chmod(path.c_str(), 0700);
  }

  int calls() const {
    const std::string text = read_text_file(dir_.path() / "count");
    return text.empty() ? 0 : std::stoi(text);
  }

  Call call(int n) const {
    Call call;
    const std::string argv = read_text_file(dir_.path() / ("argv." + std::to_string(n)));
    std::size_t start = 0;
    for (std::size_t end; (end = argv.find('\0', start)) != std::string::npos; start = end + 1)
      call.argv.push_back(argv.substr(start, end - start));
    call.fd3 = read_text_file(dir_.path() / ("fd3." + std::to_string(n)));
    call.stdin_text = read_text_file(dir_.path() / ("stdin." + std::to_string(n)));
    return call;
  }

  // Whether call 1 has recorded everything and reached its own script within the time given.
  bool wait_started(std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!std::filesystem::exists(dir_.path() / "started.1")) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary | std::ios::trunc) << text;
  }

  TempDir dir_;
};

}  // namespace zorvik::test
