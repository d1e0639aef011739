/*
 * Locates, reads, checks and formats the JSON state that holds the IPC port and token.
 * read_local_ipc_endpoint vets the folder, then the opened file, and read_verified works on that
 * same handle, so what was checked is what is read. Parsing accepts any port up to 65535 and any
 * token text; check_ipc_token_format then applies the stricter rules. The raw text and the parsed
 * copy of the token are wiped after use.
 */
#include "core/ipc/local_ipc_endpoint.h"

#include <algorithm>

#include "base/json.h"
#include "core/foundation/paths.h"
#include "platform/owner_only_files.h"

namespace zorvik::ipc {

namespace {

constexpr std::string_view kMalformed = "local IPC endpoint state is malformed";
constexpr std::string_view kTooLarge = "local IPC endpoint state exceeds its size limit";
constexpr std::string_view kUntrusted = "local IPC endpoint state failed ACL or reparse-point validation";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Steps 4 to 8 of the read, on a verified descriptor; `bytes` is wiped by the caller.
Result<EndpointState> read_verified(const platform::FileHandle& file, std::string& bytes) {
  auto facts = platform::describe(file);
  if (!facts) return fail(platform::io_failure(facts.error()));
  if (facts->size > kMaxEndpointFileBytes) return io_fail("invalid_data", std::string(kTooLarge));
  // The file can grow after its size was taken, so one byte beyond the limit is asked for: getting
  // it proves the file too large without reading the rest.
  auto read = platform::read_at_most(file, kMaxEndpointFileBytes + 1);
  if (!read) return fail(platform::io_failure(read.error()));
  bytes = std::move(*read);
  if (bytes.size() > kMaxEndpointFileBytes) return io_fail("invalid_data", std::string(kTooLarge));
  auto state = read_endpoint_state(bytes);
  if (!state) return io_fail("invalid_data", std::string(kMalformed));
  ZORVIK_TRY(check_ipc_token_format(*state));
  return std::move(*state);
}

}  // namespace

Result<std::filesystem::path> local_ipc_endpoint_path() {
  auto dir = foundation::data_dir();
  if (!dir) return io_fail("not_found", "neither HOME nor USERPROFILE set");
  return *dir / kEndpointFileName;
}

Result<EndpointState> read_endpoint_state(std::string_view bytes) {
  auto parsed = ZORVIK_TRY(parse_json_strict(bytes));
  // The parsed copy of the token is wiped on every path out.
  struct WipeToken {
    Json& json;
    ~WipeToken() {
      // contains() comes first because operator[] on a non-const object would insert a missing
      // member.
      if (json.is_object() && json.contains("token") && json["token"].is_string())
        secure_wipe(json["token"].get_ref<std::string&>());
    }
  } wipe{parsed};
  ZORVIK_TRY(json_field::is_object(parsed, "local IPC endpoint state"));
  ZORVIK_TRY(json_field::only_known(parsed, {"port", "token"}));
  auto port = ZORVIK_TRY(json_field::u64(parsed, "port"));
  // Checked before the narrowing cast, which would turn 65536 into 0. Port 0 itself passes here
  // and is refused by check_ipc_token_format.
  if (port > 65535) return fail(tool_error_parse("invalid value for field `port`: above 65535"));
  auto token = ZORVIK_TRY(json_field::string(parsed, "token", json_field::kWithoutFound));
  return EndpointState{static_cast<std::uint16_t>(port), SecretString(std::move(token))};
}

SecretString serialize_endpoint_state(const EndpointState& state) {
  SecretString out;
  std::string& text = out.mutable_value();
  // Room up front, so that no grown-out copy of the token is left in freed memory.
  text.reserve(128);
  // A five-digit port and a 64-digit token make 90 bytes (8 + 5 + 9 + 66 + 2), within the 128
  // reserved; a longer format needs a larger reserve.
  text += "{\"port\":";
  text += std::to_string(state.port);
  text += ",\"token\":";
  text += json_quote(state.token.view());
  text += "}\n";
  return out;
}

Result<void> check_ipc_token_format(const EndpointState& state) {
  const std::string& token = state.token.view();
  // 64 digits spell 32 bytes; upper-case hex is refused, and port 0 is no port a client can
  // connect to.
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), is_lower_hex) || state.port == 0)
    return io_fail("invalid_data", std::string(kMalformed));
  return {};
}

Result<void> check_endpoint_dir_is_real(const std::filesystem::path& folder) {
  // The link itself is described, not its target, so a link to a folder is refused below.
  auto facts = platform::describe_path(folder, false);
  if (!facts) return fail(platform::io_failure(facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return io_fail("permission_denied", "local IPC endpoint directory must be a real directory");
  return {};
}

Result<EndpointState> read_local_ipc_endpoint(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return io_fail("invalid_input", "local IPC endpoint state has no parent directory");
  ZORVIK_TRY(check_endpoint_dir_is_real(parent));
  // Whatever made the open or its checks fail, the caller learns only that the file is not
  // to be trusted.
  auto file = platform::open_identity_handle(path);
  if (!file) return io_fail("permission_denied", std::string(kUntrusted));
  // Held as a secret so that the raw text, token included, is wiped whether read_verified succeeds
  // or fails.
  SecretString bytes;
  return read_verified(*file, bytes.mutable_value());
}

}  // namespace zorvik::ipc
