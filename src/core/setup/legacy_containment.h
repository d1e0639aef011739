// What is left of the legacy agent runtime is kept from competing with the assistant and from
// holding credentials, once per start, in six steps that never stop the application:
//   1. its context plugin's folders are removed and every reference to the plugin (and the two
//      pinned executable keys) is taken out of its configurations;
//   2. its reading of the owner's own Telegram bot is switched off and its service environment
//      files (which hold secrets) are deleted;
//   3. what changed is reported: one line, one audit event and, when a second reader of the bot
//      was switched off, a notice to the owner on Telegram;
//   4. pairings made with codes that older builds derived from the clock are cleared once, and a
//      marker file records that this was done;
//   5. a bot token only the legacy configuration holds is verified with Telegram and adopted;
//   6. the Telegram poller is started.
// The configurations are the owned `{home}/.zorvik-studio/agent-runtime/openclaw.json` and the
// foreign `{home}/.openclaw/openclaw.json`, always in that order. Every rewrite is preceded by a
// byte-for-byte backup beside the file and replaces it by renaming a fully written temporary file
// over it. Nothing here starts, stops or talks to the legacy runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/channels/channel_spec.h"
#include "platform/runtime.h"

namespace zorvik::setup {

inline constexpr std::string_view kContextPluginName = "kelvar-context";
inline constexpr std::string_view kRotationMarkerName = "weak-entropy-rotation-v1.json";

struct ContextPluginCullReport {
  std::vector<std::string> removedDirectories;
  std::vector<std::string> deregisteredPaths;
  std::vector<std::string> clearedPins;
  std::optional<std::string> configError;
  bool removedConfigEntry = false;
};

struct GatewayContainmentReport {
  std::vector<std::string> readersDisabled;
  std::vector<std::string> secretsDeleted;
  std::vector<std::string> permissionsTightened;  // nothing on this platform adds to it
  bool gmailHookPresent = false;
};

struct LegacyTelegramConfig {
  std::string botToken;
  std::vector<std::string> allowFrom;
  bool enabled = false;
};

// Whether a "/plugins/load/paths" entry names the context plugin: a string whose last component,
// after trailing '/' and '\' are dropped, is exactly the plugin's name.
bool names_context_plugin(const Json& entry);

// Step 1 for the home folder.
ContextPluginCullReport cull_context_plugin(const std::filesystem::path& home);
// Step 2 for the home folder; `bot_username` is the application's own bot, when it has one.
GatewayContainmentReport contain_gateway(const std::filesystem::path& home,
                                         const std::optional<std::string>& bot_username);
// Step 3.
void report_containment(const ContextPluginCullReport& cull, const GatewayContainmentReport& gateway);
// Step 4; without a home folder it only says so.
void rotate_weak_entropy_pairings(const std::optional<std::filesystem::path>& home);
// Step 5.
void adopt_legacy_telegram_bot(const std::optional<std::filesystem::path>& home);

// The Telegram section of a legacy configuration's text, when its bot token has a token's shape.
std::optional<LegacyTelegramConfig> read_legacy_telegram_config(std::string_view text);
// The one chat id of an allow list that holds exactly one decimal 64-bit integer.
std::optional<std::int64_t> single_allow_from_chat_id(std::span<const std::string> allow_from);

// The six steps in order, in place; the Telegram poller is then started through `channels` (none:
// none starts).
void contain_legacy_gateway_now(channels::ChannelControl* channels);
// The start-up task running them.
platform::TaskHandle contain_legacy_gateway(channels::ChannelControl* channels);

}  // namespace zorvik::setup
