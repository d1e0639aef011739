// The loopback endpoint file `cli-endpoint.json`: its record, its path, the strict owner-only
// reader, and the checks and moves its publisher uses. Read by the command-line send,
// written once per start by the endpoint publication.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "core/ipc/local_ipc_error.h"
#include "platform/owner_only_access.h"

namespace zorvik::ipc {

inline constexpr std::string_view kEndpointFileName = "cli-endpoint.json";
inline constexpr std::size_t kMaxEndpointFileBytes = 1024;

// The port on 127.0.0.1 and the token (64 lowercase hexadecimal digits) of the endpoint.
struct EndpointState {
  std::uint16_t port = 0;
  SecretString token;
};

Result<std::filesystem::path> local_ipc_endpoint_path();

// The record from JSON: one object with exactly `port` (an integer 0 to 65535) and `token`
// (a string), in either order. The "parse" error is the reader's description.
Result<EndpointState> read_endpoint_state(std::string_view bytes);
// The published form: compact JSON, `port` then `token`, and one line feed.
SecretString serialize_endpoint_state(const EndpointState& state);

// A 64-digit lowercase hexadecimal token and a port other than 0.
Result<void> check_ipc_token_format(const EndpointState& state);
// The folder itself (not followed) must be a folder and not a link.
Result<void> check_endpoint_dir_is_real(const std::filesystem::path& folder);

// The owner-only file, verified on its open descriptor, read under the size limit.
Result<EndpointState> read_local_ipc_endpoint(const std::filesystem::path& path);

}  // namespace zorvik::ipc
