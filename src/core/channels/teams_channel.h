// The Teams row of the channel runtime: every 10 seconds the newest 20 messages of the owner's
// self-chat listed through Graph, the owner's new notes taken in oldest first. The system's own
// posts (by the sender's ledger, this process's memory of its posts, or their marker) are never
// taken in, and a stranger's note is dropped and audited. The read position moves on before an
// owner's note is answered, so that a handling that fails is not read again. The channel is
// switched off and unbound when the Microsoft account is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/channels/channel_spec.h"
#include "core/channels/teams.h"

namespace zorvik::channels {

inline constexpr std::chrono::seconds kTeamsPollInterval{10};
// The longest a fetch waits for the sends open after its list came back.
inline constexpr std::chrono::seconds kTeamsSendWaitLimit{30};
// How many handled notes the runtime remembers (the newest are kept).
inline constexpr std::size_t kTeamsHandledMemory = 4096;
// One batch: the newest notes of the self-chat that one list asks Graph for.
inline constexpr std::size_t kTeamsMessagesPerBatch = 20;

inline constexpr std::string_view kTeamsHelpText =
    "\xE2\x96\xB6 Send any message and I'll route it to your Quillmere agent. Special commands:\n"
    "  status \xE2\x80\x94 see active jobs\n"
    "  help \xE2\x80\x94 this message";

// One message of `/chats/{id}/messages`; the sender is the `id` of `from.user`.
struct GraphChatMessage {
  std::string id;
  std::optional<std::string> messageType;
  std::optional<std::string> senderId;
  std::optional<std::string> createdDateTime;
  std::optional<std::string> contentType;
  std::optional<std::string> content;
};
// The page {"value": [...]} as Graph sent it (newest first); a missing `value` is an empty list.
// A message without `id`, or a member of the wrong type, fails the whole page, the reader's text
// naming the record ("struct GraphChatMessage", "struct GraphMessageBody", ...).
Result<std::vector<GraphChatMessage>> parse_graph_chat_messages(std::string_view body);

// Trimmed, trailing "Z"s removed, the fraction cut or padded to exactly 7 digits:
// "2025-03-01T10:00:05.12Z" and "2025-03-01T10:00:05.1200000Z" both give "2025-03-01T10:00:05.1200000".
std::string normalize_graph_time(std::string_view text);
// False for a blank `created`; true when `last_seen` is absent or blank; else the normalized texts
// compared bytewise, `created` strictly greater.
bool graph_time_is_newer(std::string_view created, const std::optional<std::string>& last_seen);

// The message's plain text: an "html" body (any ASCII case) through html_to_text, any other
// body trimmed, no body empty.
std::string teams_message_text(const GraphChatMessage& message);
// Whether the message is worth taking in at all: a "message" (no system event) with text that is
// newer than `last_seen`.
bool teams_message_selected(const GraphChatMessage& message, std::string_view text,
                            const std::optional<std::string>& last_seen);

enum class TeamsSender { own, owner, stranger };
// The first of: an id of the snapshot's ledger or of this process's own posts, a text that begins
// with one of the system's markers or is that of an own post whose answer never came back (own);
// the bound owner's user id (owner); anyone else.
TeamsSender classify_teams_message(const GraphChatMessage& message, std::string_view text, const TeamsConfig& snapshot);

// The wait after a failed list: the interval, or the Retry-After Graph gave when longer.
std::chrono::milliseconds teams_backoff_wait(const Error& error,
                                             std::chrono::milliseconds interval = kTeamsPollInterval);

// The row; a test lists more often.
ChannelSpec teams_channel_spec(std::chrono::milliseconds interval = kTeamsPollInterval);

}  // namespace zorvik::channels
