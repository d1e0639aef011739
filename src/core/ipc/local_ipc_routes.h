// The loopback endpoint's routes, its token check and its response bodies.
// Used by the endpoint's connection handler and by the publication's read-back check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ipc/ipc_shell.h"
#include "core/ipc/local_ipc_request.h"

namespace zorvik::ipc {

struct LocalIpcResponse {
  std::uint16_t status = 200;
  std::string body;
  bool operator==(const LocalIpcResponse&) const = default;
};

LocalIpcResponse bad_request_response();
LocalIpcResponse unauthorized_response();
// The send route's success: {"ok":true,"sent_chars":N}. The command-line send accepts exactly
// this answer for its own count and nothing else.
LocalIpcResponse sent_response(std::size_t chars);

// "/control", "/summon", "/send" and "/hide", byte for byte.
bool local_ipc_path_requires_token(std::string_view path);

// Equal tokens, compared through HMAC-SHA-256 tags of a fixed label in constant time, so
// neither the content nor the length of the expected token shows in the timing.
bool verify_local_ipc_token(std::string_view expected, std::string_view presented);

LocalIpcResponse route_local_ipc_request(std::string_view method, std::string_view path, std::string_view body,
                                         const PresentedToken& presented, std::string_view expected_token,
                                         IpcShell& shell);

// The whole HTTP/1.1 answer: status line, the three header lines, an empty line, the body.
std::string format_local_ipc_response(const LocalIpcResponse& response);

}  // namespace zorvik::ipc
