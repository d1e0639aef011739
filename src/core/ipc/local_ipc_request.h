// Reading one request of the loopback endpoint from its connection: lines, header rules,
// the presented credential and the body, each under a fixed byte limit.
// Used by the endpoint's connection handler.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "core/ipc/local_ipc_error.h"
#include "platform/loopback_socket.h"

namespace zorvik::ipc {

inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kMaxLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 32768;
inline constexpr std::uint64_t kMaxBodyBytes = 65536;

// The connection's reading handle behind a buffer of 8,192 bytes. No read waits past the
// deadline; one that would fails with "the request did not arrive in time".
class ConnectionReader {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit ConnectionReader(platform::Socket socket, Deadline deadline = Deadline::max())
      : socket_(std::move(socket)), deadline_(deadline) {}
  // Appends bytes up to and including the next line feed, or to the end of the stream, but
  // at most `max` bytes; returns how many were appended (0 at the end of the stream).
  Result<std::size_t> read_until_line_feed(std::string& out, std::size_t max);
  // Reads exactly `out.size()` bytes.
  Result<void> read_exact(std::span<char> out);

 private:
  Result<bool> fill();

  platform::Socket socket_;
  Deadline deadline_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One line, line ends included, appended to `line`; 0 at the end of the stream. Fails when the
// bytes are not UTF-8 or the line is longer than 8,192 bytes.
Result<std::size_t> read_local_ipc_line(ConnectionReader& reader, std::string& line);
// Exactly `length` bytes.
Result<std::string> read_local_ipc_body(ConnectionReader& reader, std::size_t length);

// The credential a request presents: none seen, exactly one well-formed, or unusable.
struct PresentedToken {
  enum class State { absent, token, invalid };
  State state = State::absent;
  SecretString text;
};

// The first credential header decides between token and invalid; any further one makes the
// credential invalid, so a request must carry exactly one credential header, once.
void record_presented_token(PresentedToken& presented, std::optional<std::string_view> candidate);

struct RequestHead {
  std::string method;
  std::string path;
  std::optional<std::uint64_t> content_length;
  PresentedToken token;
};

// Why reading a head stopped: either the request is answered with the bad request response,
// or the connection is dropped and `error` is logged.
struct HeadFailure {
  bool answer_bad_request = false;
  Error error;
};

// The request line and the header lines up to the empty line (or the end of the stream).
std::expected<RequestHead, HeadFailure> read_local_ipc_head(ConnectionReader& reader);

}  // namespace zorvik::ipc
