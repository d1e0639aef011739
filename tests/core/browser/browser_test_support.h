// What the managed browser's tests share: a plain TCP peer on the loopback that records what it
// receives, a raw client of the proxy, and a fixture that leaves the emergency stop released and
// the resolver table and session slot empty.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/browser/browser_session.h"
#include "core/foundation/input_halt.h"
#include "core/web/host_lookup.h"
#include "platform/loopback_socket.h"
#include "support/test_support.h"

namespace zorvik::browser::testing {

using namespace std::chrono_literals;

// A loopback peer that serves every connection on a thread of its own with `serve`.
class PlainPeer {
 public:
  using Serve = std::function<void(platform::Socket&)>;
  explicit PlainPeer(Serve serve) : serve_(std::move(serve)) {
    listener_ = std::move(*platform::TcpListener::bind_loopback(16));
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto accepted = listener_.accept(20ms);
        if (!accepted || !*accepted) continue;
        ++connections_;
        auto socket = std::make_shared<platform::Socket>(std::move(**accepted));
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        workers_.emplace_back([this, socket] {
          serve_(*socket);
          socket->shutdown_both();  // the peer reads the end of the stream
        });
      }
    });
  }
  ~PlainPeer() {
    stopping_ = true;
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown_both();
    }
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }

  // Reads up to and with the first empty line; what came, or less at the end of the stream.
  static std::string read_head(platform::Socket& socket) {
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n")) {
      auto n = socket.read_some(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      head.push_back(c);
    }
    return head;
  }

 private:
  Serve serve_;
  platform::TcpListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::Socket>> sockets_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Sends `bytes` to the proxy and reads until it closes or `within` passes: what came back and
// whether the connection was closed.
struct ProxyReply {
  std::string bytes;
  bool closed = false;
};
inline ProxyReply send_to_proxy(std::uint16_t proxy_port, std::string_view bytes,
                                std::chrono::milliseconds within = 5000ms) {
  ProxyReply reply;
  auto socket = platform::connect_loopback(proxy_port);
  if (!socket) return reply;
  (void)socket->write_all(bytes);
  const auto until = std::chrono::steady_clock::now() + within;
  char buffer[4096];
  for (;;) {
    auto n = socket->read_some_until(buffer, until);
    // Closed with bytes of ours still unread, the connection is reset rather than ended.
    if (!n) {
      reply.closed = n.error() == std::errc::connection_reset;
      return reply;
    }
    if (*n == 0) {
      reply.closed = true;
      return reply;
    }
    reply.bytes.append(buffer, *n);
  }
}

// The live processes whose process group is `group`, read from /proc.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// Whether every process of the group, killed, has gone within a few seconds: the kill reaches
// them at once, but each takes its own moment to end. The command lines of those left, if any.
inline std::vector<std::string> group_left_after_kill(pid_t group) {
  test::wait_until([&] { return group_members(group).empty(); }, 5);
  std::vector<std::string> left;
  for (const pid_t pid : group_members(group))
    left.push_back(test::read_text_file("/proc/" + std::to_string(pid) + "/cmdline"));
  return left;
}

// The audit events of one kind in the home's log.
inline std::vector<Json> audit_events(const std::filesystem::path& home, std::string_view kind) {
  std::vector<Json> out;
  std::ifstream in(home / ".zorvik-studio" / "audit.log.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json event = Json::parse(line);
    if (event["kind"] == kind) out.push_back(std::move(event));
  }
  return out;
}

inline void release_halt() {
  if (foundation::is_input_halted())
    foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
}

class BrowserTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};

  void SetUp() override { web::clear_test_resolve_table(); }
  void TearDown() override {
    if (auto session = take_browser_session()) release_browser_session(std::move(*session));
    web::clear_test_resolve_table();
    release_halt();
  }
};

}  // namespace zorvik::browser::testing
