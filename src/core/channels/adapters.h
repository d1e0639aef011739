// The channels the owner declares over HTTPS (adapters): the declaration and the runtime state of each,
// their files under `channel-adapters` in the data folder, the adapter's token in the credential
// store, the rules every declaration passes before it is stored or used, the request templates and the
// dotted paths of a listing. No code of the owner's runs: an adapter is data. Used by the channel
// tools, the adapters' poll loops and the pairing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "core/channels/pairing.h"

namespace zorvik::channels {

inline constexpr std::string_view kAdapterNoHome = "no_home";
inline constexpr std::string_view kAdapterInvalidSpec = "invalid_spec";
inline constexpr std::string_view kAdapterNotFound = "not_found";
inline constexpr std::string_view kAdapterCorrupt = "corrupt";

inline constexpr std::string_view kAdapterCredentialPrefix = "ai.zorvik.studio.channel-adapter.";
inline constexpr std::string_view kAdapterCredentialUser = "channel-adapter";
inline constexpr std::uint64_t kDefaultPollSeconds = 15;

using TemplateHeaders = std::vector<std::pair<std::string, std::string>>;

struct SendSpec {
  std::string method;  // "POST", "PUT" or "GET"
  std::string url;
  TemplateHeaders headers;
  std::string body;
};

struct ReceiveSpec {
  std::string url;
  TemplateHeaders headers;
  std::string messagesPath;
  std::string textPath;
  std::string senderPath;
  std::string idPath;
};

struct AdapterSpec {
  std::string id;
  std::string displayName;
  SendSpec send;
  std::optional<ReceiveSpec> receive;
  std::uint64_t pollSeconds = kDefaultPollSeconds;
};

struct AdapterState {
  std::optional<std::string> ownerConversation;
  std::optional<std::string> ownerSender;
  std::optional<std::string> cursor;
  bool enabled = false;
  std::optional<std::string> pairingCode;            // sealed (`seal_pairing_code`), never the code itself
  std::optional<std::uint64_t> pairingCodeIssuedAt;  // Unix milliseconds
  std::vector<PairingAttemptRecord> pairingAttempts;
  std::uint32_t pairingFailedTotal = 0;
  bool operator==(const AdapterState&) const = default;
};

// The declaration's JSON form (keys in the order above, `receive` null when absent) and its reader
// (absent `receive` null, absent `pollSeconds` 15, absent header lists empty; other keys ignored).
OrderedJson adapter_spec_json(const AdapterSpec& spec);
Result<AdapterSpec> adapter_spec_from_json(const Json& value);
// All eight keys, null for an absent value.
OrderedJson adapter_state_json(const AdapterState& state);
Result<AdapterState> adapter_state_from_json(const Json& value);

// 1 to 32 bytes of a-z, 0-9 and "-": "invalid_spec" with the rule's message otherwise.
Result<void> check_adapter_id(std::string_view id);

// `<data>/channel-adapters`, or "no_home" "neither HOME nor USERPROFILE is set".
Result<std::filesystem::path> adapters_dir();
// The ids of the declared adapters in byte order; a folder that cannot be listed holds none.
Result<std::vector<std::string>> list_adapter_ids();
Result<std::filesystem::path> adapter_spec_path(std::string_view id);
Result<std::filesystem::path> adapter_state_path(std::string_view id);

// "not_found" "no adapter named \"<id>\"" when the file cannot be read as text; "corrupt"
// "parse adapter: ..." when it is no declaration; then the rules below.
Result<AdapterSpec> load_adapter_spec(std::string_view id);
// The default state when no file exists. A file that exists but cannot be read is "io"
// "read state: ...", one that is no state "corrupt" "parse state: ...": never the default, so a
// save built on it cannot overwrite what the owner had.
Result<AdapterState> load_adapter_state(std::string_view id);
// Owner-only, replaced whole through the state-file helper; the folder is created when missing.
Result<void> save_adapter_state(std::string_view id, const AdapterState& state);
// Writes the declaration's file; "io" "create adapters dir: ..." or "io" "write spec: ...".
Result<void> write_adapter_spec(const AdapterSpec& spec);

// Every load, change and save of one adapter's state holds its lock, so that the tools and the
// poll loop never lose each other's changes; no request is ever sent while it is held.
std::unique_lock<std::mutex> lock_adapter(std::string_view id);
// Held across the count, write and removal of declaration files, so that the limit of adapters holds.
std::unique_lock<std::mutex> lock_adapter_registry();

// "ai.zorvik.studio.channel-adapter." + id.
std::string adapter_credential_target(std::string_view id);
// The stored token, or "no_credential" with "no stored credential for adapter \"<id>\"" or the
// store's text.
inline constexpr std::string_view kNoCredentialCode = "no_credential";
Result<SecretString> read_adapter_credential(std::string_view id);

// The rules of a declaration, in order; the first broken one is "invalid_spec" with its message.
Result<void> validate_adapter_spec(const AdapterSpec& spec);

// "{credential}" is inserted as it is, then "{conversation}" and then "{cursor}", each
// percent-encoded outside the unreserved set: both come from the outside service and must not
// steer the path or the query of a request that carries the owner's token.
std::string render_url_template(std::string_view tmpl, std::string_view credential, std::string_view conversation,
                                std::string_view cursor);
// A header value: the same values inserted as they are (the header check refuses controls).
std::string render_header_template(std::string_view tmpl, std::string_view credential, std::string_view conversation,
                                   std::string_view cursor);
// "{text}" as a whole JSON string literal, then "{conversation}" as JSON-escaped content.
std::string render_body_template(std::string_view tmpl, std::string_view text, std::string_view conversation);
// The value at the dotted path (object keys only); the empty path is the value itself.
const Json* lookup_reply_path(const Json& value, std::string_view path);

}  // namespace zorvik::channels
