#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorvik::platform {

namespace {

using Answer = std::expected<std::vector<std::string>, std::error_code>;

// Shared by the caller and the lookup thread, which may outlive the caller's wait.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Answer> answer;
};

Answer lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
    return std::unexpected(std::make_error_code(std::errc::no_such_device_or_address));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (where && ::inet_ntop(a->ai_family, where, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string owned(text);
  IpAddress out;
  if (::inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::error_code> resolve_host_addresses(std::string_view host,
                                                                                std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, name = std::string(host)] {
      Answer answer = lookup(name);
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->answer.has_value(); })) {
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return std::move(*pending->answer);
}

}  // namespace zorvik::platform
