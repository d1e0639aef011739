// The Teams channel's state and its writing side: the configuration file `teams/config.json` in
// the data folder (the owner's self-chat, the owner's Graph user id, the binding generation, the
// poller's read position and the ledger of the ids this system posted), the sender that posts
// into the self-chat with the owner's own Microsoft account, the setup that finds and binds the
// self-chat, the status and the switch-off. The channel has no secret of its own: Graph is
// reached with the Microsoft account's tokens. Its row of the channel runtime (teams_channel.h) reads what is posted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "core/channels/channel_spec.h"
#include "core/channels/telegram.h"  // UnreadableConfig
#include "core/foundation/outbound_lease.h"

namespace zorvik::channels {

inline constexpr std::size_t kTeamsSentLedgerLimit = 50;

struct TeamsConfig {
  bool enabled = false;
  std::optional<std::string> selfChatId;
  std::optional<std::string> ownerUserId;
  std::optional<std::string> bindingGeneration;
  std::optional<std::string> lastSeen;
  std::vector<std::string> sentLedger;  // oldest first, at most kTeamsSentLedgerLimit
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  bool operator==(const TeamsConfig&) const = default;
};

// Two-space indent, the eight keys in declaration order, absent texts as null, the ledger
// always written ([] when empty), no trailing newline.
std::string teams_config_text(const TeamsConfig& config);
// "io" "parse config: ..." for a text that is not one such record (a repeated key, a member of
// the wrong type, `enabled`, `createdAt` or `updatedAt` missing, text after the object).
Result<TeamsConfig> parse_teams_config(std::string_view text);

// `<data>/teams/config.json`, its folder made when missing.
Result<std::filesystem::path> teams_config_path();
// The empty configuration when no file exists. A record with a self-chat and an owner but no
// binding generation gets one, saved at once; a failure of that save is the load's.
Result<TeamsConfig> load_teams_config();
// Stamps updatedAt (and createdAt when 0) into the caller's record and replaces the file, under
// the configuration's lock.
Result<void> save_teams_config(TeamsConfig& config);
// Every writer's load, change and save under the configuration's lock, so that the poller's read
// position, the sender's ledger, the setup and the switch-off never write over each other. The
// change makes no network call; a change that fails saves nothing. A file that does not load is
// the result (and stays as it is) unless `start_empty` is asked.
using TeamsConfigChange = std::function<Result<void>(TeamsConfig&)>;
Result<TeamsConfig> update_teams_config(const TeamsConfigChange& change,
                                        UnreadableConfig unreadable = UnreadableConfig::fail);

// Posts the text (control markup stripped) as a plain-text message into the chat, under the
// caller's lease, and records the id Graph gave it: in this process's memory and at the end of
// the configuration's ledger (the newest 50 kept; the entry is skipped when the file cannot be
// loaded). The id is recorded even when the lease ends after the post, which is then the
// result. While the post is out it holds the send gate (see wait_for_open_teams_sends).
Result<void> teams_send_message(std::string_view chat_id, std::string_view text, foundation::OutboundLease& lease);

// The sends open at the moment of the call have all recorded their ids (or failed), or `limit`
// passed, or `stop` stopped. A reader that listed the chat before calling it then finds every
// post of this system that its list can hold.
void wait_for_open_teams_sends(std::chrono::milliseconds limit, std::stop_token stop = {});
// Whether this process posted the message (the newest few hundred ids are kept).
bool is_own_teams_post(std::string_view message_id);
// Whether the text (trimmed) is that of a post of this process whose answer never came back, so
// that Graph may hold it without this process knowing its id; a text found is forgotten, since
// each such post is in the chat at most once.
bool take_unanswered_teams_post(std::string_view text);

// The members of one chat of `/me/chats?$expand=members` that the setup reads.
struct GraphChatMember {
  std::optional<std::string> userId;
};
struct GraphChat {
  std::string id;
  std::optional<std::string> chatType;
  std::optional<std::vector<GraphChatMember>> members;
};
// A page {"value": [...]}; a missing `value` is an empty list; the reader's text names the
// record ("struct GraphChat", ...) on failure.
// The items of a Graph list answer ({"value": [...]}, the member optional), `list` naming the list
// in the errors (a parse error when the body is no such object).
Result<std::vector<Json>> graph_list_items(std::string_view body, std::string_view list);
Result<std::vector<GraphChat>> parse_graph_chat_list(std::string_view body);
// The first "oneOnOne" chat whose members, at least one, all carry the owner's id.
std::optional<std::string> select_teams_self_chat(const std::vector<GraphChat>& chats, std::string_view me_id);

struct TeamsStatus {
  bool enabled = false;
  bool paired = false;
  bool scopeGranted = false;
  bool microsoftConnected = false;
};
// {"enabled", "paired", "scopeGranted", "microsoftConnected"}.
OrderedJson teams_status_json(const TeamsStatus& status);
// Asks the Microsoft account for an access token under an outbound lease; never fails.
TeamsStatus compute_teams_status();

// Binds the owner's self-chat: refused while Teams is configured; the consent sign-in with
// "Chat.ReadWrite" when the grant lacks it; `/me` and the first 50 chats read; the chat bound
// with a new generation and `lastSeen` at the moment of connecting, so earlier notes are never
// taken in; then the poller started through `control` (none: none starts).
Result<TeamsStatus> connect_teams_channel(ChannelControl* control);
// Switches the channel off and unbinds it (self-chat, owner and generation cleared, the chat's
// history forgotten, the ledger kept); the running poller ends at its next cycle. Teams comes
// back only through the owner's approved enablement.
Result<void> teams_disable();
// Clears the stored conversation history of "teams:<chat id>"; nothing without an id.
void forget_teams_history(const std::optional<std::string>& chat_id);

}  // namespace zorvik::channels
