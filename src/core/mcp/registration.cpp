/*
 * Adds, removes and lists registry entries while keeping each stored credential in step with the
 * entry that names it. Registration checks the name, URL and headers first; then, under the
 * registry lock, it reads the list, stores the credential and writes the list with the new entry
 * appended. One outbound lease is checked again around those effects, and a refusal undoes what
 * was already done. Removal rewrites the file first and deletes the credential only once that has
 * succeeded.
 */
#include "core/mcp/registration.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/outbound_lease.h"
#include "core/mcp/loopback.h"
#include "core/mcp/transport.h"
#include "core/web/outbound_request.h"
#include "core/web/outbound_url.h"

namespace zorvik::mcp {

namespace {

constexpr std::uint64_t kMaxRequestHeaders = 32;
constexpr std::uint64_t kMaxRequestHeaderBytes = 32'768;

#ifdef ZORVIK_TEST_SEAMS
// Returned by reference so that the setter and before_step share the one static object.
std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}
bool& fail_write() {
  static bool fail = false;
  return fail;
}
#endif

void before_step([[maybe_unused]] int step) {
#ifdef ZORVIK_TEST_SEAMS
  if (step_hook()) step_hook()(step);
#endif
}

// The hook runs before the check, so a stop engaged from the hook is seen by the check of that
// same step.
Result<void> check_lease_at(int step, const foundation::OutboundLease& lease) {
  before_step(step);
  return foundation::check_outbound_lease(lease);
}

Result<void> write_registry(const std::filesystem::path& path, const std::vector<McpServer>& servers) {
#ifdef ZORVIK_TEST_SEAMS
  // The flag is cleared as it is read, so a single write fails. The restoring write in
  // mcp_register_server calls write_mcp_registry directly and does not consume it.
  if (std::exchange(fail_write(), false))
    return fail(tool_error_config_failed("write " + path.string() + ": refused by the test"));
#endif
  return write_mcp_registry(path, servers);
}

// Explicit ASCII ranges do not depend on the locale, and they refuse the bytes of multi-byte UTF-8
// characters.
bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

Result<void> check_name(std::string_view name) {
  // all_of is true for an empty name, which is why the length test below also looks for one. Past
  // this test each byte is one character, so size() counts characters.
  if (!std::all_of(name.begin(), name.end(), is_name_character)) {
    return fail(tool_error_config_failed("name " + unicode::to_valid_utf8(name) +
                                         " contains characters outside [A-Za-z0-9._-] — pick something url-safe"));
  }
  if (name.empty() || name.size() > 64) return fail(tool_error_config_failed("name must be 1..=64 chars"));
  return {};
}

// The headers as the transport will send them, the credential's value a placeholder.
Result<void> check_headers(const McpRegistrationRequest& request) {
  web::HeaderList headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // The two fixed headers and the credential are in the list that is checked, so with a token at
  // most 29 of the 32 places remain for the request's own headers.
  if (request.bearer_token) headers.emplace_back(request.header_name.value_or("Authorization"), "credential");
  if (request.headers)
    for (const auto& [name, value] : *request.headers) headers.emplace_back(name, value);
  if (auto checked = web::validate_request_headers(headers, kMaxRequestHeaders, kMaxRequestHeaderBytes); !checked)
    return fail(tool_error_config_failed(checked.error().message));
  return {};
}

// Undo of a credential this registration stored; a failure leaves nothing better to do.
void forget_credential(const std::optional<std::string>& stored) {
  if (stored) (void)foundation::delete_stored_secret(*stored);
}

}  // namespace

std::string_view credential_service_name() { return foundation::kMcpUserName; }

std::string mcp_credential_target(std::string_view name) {
  return std::string(kMcpCredentialPrefix) + std::string(name);
}

Result<McpServer> mcp_register_server(const McpRegistrationRequest& request) {
  before_step(1);
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  ZORVIK_TRY(check_name(request.name));
  auto url = web::validate_outbound_url(request.url);
  if (!url) return fail(tool_error_config_failed(url.error().message));
  ZORVIK_TRY(check_headers(request));
  ZORVIK_TRY(check_lease_at(6, lease));
  auto path = ZORVIK_TRY(mcp_registry_path());

  // Declared outside the lambda because the locked callback can return only success or an error;
  // the callback fills it by reference.
  McpServer entry;
  ZORVIK_TRY(with_mcp_registry_locked([&]() -> Result<void> {
    // An unreadable registry is refused: the new entry must not cost the entries it holds.
    const std::vector<McpServer> loaded = ZORVIK_TRY(load_mcp_registry(path));
    // The duplicate test must come before the credential is stored: both entries would share one
    // target, so storing would overwrite the existing server's secret and an undo would delete it.
    if (std::any_of(loaded.begin(), loaded.end(), [&](const McpServer& s) { return s.name == request.name; })) {
      return fail(tool_error_config_failed(
          "that MCP server is already registered; replacing its endpoint or credential requires exact-action "
          "approval"));
    }
    std::optional<McpAuth> auth;
    std::optional<std::string> stored;
    if (request.bearer_token) {
      if (request.bearer_token->empty())
        return fail(tool_error_config_failed("bearer_token may be omitted, but if provided it must not be empty"));
      const std::string target = mcp_credential_target(request.name);
      ZORVIK_TRY(check_lease_at(9, lease));
      ZORVIK_TRY(foundation::store_secret(target, *request.bearer_token));
      // Set only after the store succeeded, so the undo does nothing when no token was given.
      stored = target;
      if (auto held = check_lease_at(10, lease); !held) {
        forget_credential(stored);
        return fail(held.error());
      }
      // The entry carries only a reference to the secret. A given header name makes the kind
      // "header", otherwise it is "bearer"; without a token the header name is not recorded at
      // all.
      auth = McpAuth{request.header_name ? "header" : "bearer", "keychain:" + target, request.header_name};
    }
    entry.name = request.name;
    entry.transport = std::string(kTransportHttp);
    entry.url = url->canonical_url;
    entry.description = request.description;
    entry.headers = request.headers;
    entry.auth = std::move(auth);
    // A copy is extended, because `loaded` must stay as it was read for the restore after a
    // refusal at step 13.
    std::vector<McpServer> servers = loaded;
    servers.push_back(entry);
    if (auto held = check_lease_at(11, lease); !held) {
      forget_credential(stored);
      return fail(held.error());
    }
    // A failed write deletes the credential too: no secret stays in the store that no entry names.
    if (auto written = write_registry(path, servers); !written) {
      forget_credential(stored);
      return fail(written.error());
    }
    if (auto held = check_lease_at(13, lease); !held) {
      (void)write_mcp_registry(path, loaded);
      forget_credential(stored);
      return fail(held.error());
    }
    return {};
  }));
  return entry;
}

// Every match goes, since a file edited by hand can hold the same name twice.
std::size_t remove_mcp_server_entries(std::vector<McpServer>& servers, std::string_view name) {
  return std::erase_if(servers, [&](const McpServer& server) { return server.name == name; });
}

Result<bool> remove_mcp_server(std::string_view name) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto path = ZORVIK_TRY(mcp_registry_path());
  bool removed = false;
  ZORVIK_TRY(with_mcp_registry_locked([&]() -> Result<void> {
    // An unreadable registry counts as empty here: nothing to remove, and the file is left alone.
    auto servers = load_mcp_registry(path);
    if (!servers || remove_mcp_server_entries(*servers, name) == 0) return {};
    // A failed write leaves the function here, so the credential survives along with the entry
    // that still names it.
    ZORVIK_TRY(write_mcp_registry(path, *servers));
    removed = true;
    return {};
  }));
  if (!removed) return false;
  // Whatever credential the entries named, the one this name would own goes too.
  (void)foundation::delete_stored_secret(mcp_credential_target(name));
  return true;
}

Result<McpServerListing> list_mcp_servers() {
  // Listing uses the reader that also migrates older entries, so asking for the list can rewrite
  // the file.
  auto registry = ZORVIK_TRY(read_mcp_registry());
  return McpServerListing{unicode::to_valid_utf8(registry.path.string()), std::move(registry.servers)};
}

}  // namespace zorvik::mcp

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::mcp::test_seams {
void set_registration_step_hook(std::function<void(int)> hook) { step_hook() = std::move(hook); }
void fail_next_registration_write() { fail_write() = true; }
}  // namespace zorvik::mcp::test_seams
#endif
