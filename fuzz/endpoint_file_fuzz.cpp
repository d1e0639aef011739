// The endpoint file's reader: any bytes, written as an owner-only file, are read or refused
// without a fault, the whole reader agrees with its record reader, and a record that passes
// the format check is written and read back unchanged.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ipc/local_ipc_endpoint.h"

namespace {

namespace ipc = zorvik::ipc;

const std::filesystem::path& endpoint_file() {
  static const std::filesystem::path path = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "zorvik-fuzz-XXXXXX").string();
    if (!mkdtemp(folder.data())) std::abort();
    return std::filesystem::path(folder) / std::string(ipc::kEndpointFileName);
  }();
  return path;
}

void write_file(std::string_view bytes) {
  const int fd = open(endpoint_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = ipc::read_endpoint_state(bytes);
  const bool well_formed = state && ipc::check_ipc_token_format(*state) && size <= ipc::kMaxEndpointFileBytes;

  write_file(bytes);
  auto read = ipc::read_local_ipc_endpoint(endpoint_file());
  if (read.has_value() != well_formed) std::abort();
  if (!well_formed) return 0;
  if (read->port != state->port || read->token.view() != state->token.view()) std::abort();

  const zorvik::SecretString written = ipc::serialize_endpoint_state(*state);
  auto again = ipc::read_endpoint_state(written.view());
  if (!again || again->port != state->port || again->token.view() != state->token.view()) std::abort();
  return 0;
}
