// The owner pass of the Slack poller: the paired owner's direct-message conversation read past
// its read position, and every new message taken through the owner gate, the injection scanner,
// the built-in commands and the router, its answers delivered as leased owner replies and a
// larger request made a job that is acknowledged and handed to the job runner.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/channels/slack.h"
#include "core/channels/slack_api.h"
#include "core/slack/poller.h"

namespace zorvik::slack {

inline constexpr std::string_view kSlackHelpText =
    "Send any message and I'll route it to your Quillmere agent. Special commands:\n  status \xE2\x80\x94 see active "
    "jobs\n  help \xE2\x80\x94 this message";
inline constexpr std::string_view kSlackSafetyText =
    "\xF0\x9F\x9B\xA1 I dropped this message because the safety scanner flagged a high-confidence prompt-injection "
    "pattern. If this was a forwarded paste, re-send just your own intent.";

// Only a failure to read the conversation is the pass's; each message's own failures end that
// message alone. The read position moves past every message whatever its handling did: saved
// right after a message from the owner, so that a restart never brings its effects again, and
// once at the end of the page for the skipped and dropped ones before it.
Result<void> poll_slack_conversation(std::string_view token, const channels::SlackConfig& config,
                                     SlackPollerMemory& memory, const SlackPollerServices& services);

// How a message ended: skipped or dropped (the bot's own, no text, a stranger), or carried on as
// the owner's.
enum class SlackMessageEnd { dropped, carried };

// One message of the owner conversation, after the skip rules; `message_id` is its ts or
// "missing-ts".
SlackMessageEnd handle_slack_owner_message(std::string_view token, const channels::SlackConfig& config,
                                           const channels::SlackMessage& message, const SlackPollerServices& services);

}  // namespace zorvik::slack
