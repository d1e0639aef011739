// What one remote channel is to the runtime that reads it: a row of hooks filled in the channel's
// own file (telegram_channel.cpp, slack_channel.cpp, teams_channel.cpp, email_in_channel.cpp),
// and the control the composition root hands the commands and tools to start and stop a row. The runtime above the
// agent (core/channel_routing) runs every row's lifecycle the same way: it asks the row for a batch, takes each message
// through the row's own gate (the strangers' drops, the pairing exchange) once, answers what passed the gate as the
// owner's, saves the row's read position once per batch and waits what the row asked before the next batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/channels/drop_limiter.h"
#include "core/foundation/program_services.h"

namespace zorvik::channels {

// Where a reply goes, and the credential it is sent with (a bot token copy, wiped by whoever
// holds it last; empty when the channel's sender finds its own).
struct ChannelAddress {
  std::string conversation_id;
  std::string credential;
};

// A message that passed the row's gate as the paired owner's.
struct ChannelOwnerMessage {
  ChannelAddress address;
  std::string conversation_key;  // the history's and the router's: "telegram:<chat id>", ...
  std::string message_id;        // the service's id: the origin the replies and the job are bound to
  std::string text;              // as received
  Json injection_details;        // the audit details of a message the scanner blocks (the flags are added)
};

// How the row's gate ended a message: dropped (nothing of it needs keeping), carried by the row
// itself (a pairing step), or handed on as the owner's. A stranger's message is dropped with its
// `drop`, which the runtime writes or holds back through the row's limiter.
struct ChannelGate {
  enum class End { dropped, carried, owner } end = End::dropped;
  std::optional<ChannelOwnerMessage> owner;
  std::optional<ChannelDrop> drop;
};

struct ChannelMessage {
  std::string id;                     // what the runtime remembers it by; empty: not remembered
  std::optional<std::string> cursor;  // the read position past it, saved once done with it
  // The row's limiter also bounds what the gate answers a sender that is not the owner.
  std::function<Result<ChannelGate>(ChannelDropLimiter&)> gate;
};

// One fetch: the messages, oldest first, and the wait before the next fetch once they are done.
// `end`: the channel is off, not connected or its credential rejected, and its task ends.
struct ChannelBatch {
  std::vector<ChannelMessage> messages;
  std::chrono::milliseconds wait{0};
  bool end = false;
};

// The owner paired with the channel, as the grants know it.
struct ChannelOwner {
  std::string principal;
  std::string binding_generation;
};

// The texts most channels answer with.
inline constexpr std::string_view kChannelSafetyText =
    "\xF0\x9F\x9B\xA1 I dropped this message because the safety scanner flagged a high-confidence prompt-injection "
    "pattern. If this was a forwarded paste, re-send just your own intent.";
inline constexpr std::string_view kChannelHelpText =
    "Send any message and I'll route it to your Quillmere agent. Special commands:\n  status \xE2\x80\x94 see active "
    "jobs\n  help \xE2\x80\x94 this message";
// "● Active jobs: <n>", the bot connected and the loop running.
std::string channel_status_text(std::size_t active_jobs);
// "▶ working on it (job <id>). I'll reply when it's done."
std::string channel_ack_text(std::string_view job_id);

// The channel's texts to its owner.
struct ChannelTexts {
  std::string_view safety = kChannelSafetyText;                                      // a message the scanner blocked
  std::optional<std::string_view> help = kChannelHelpText;                           // none: "help" is routed
  std::function<std::string(std::size_t active_jobs)> status = channel_status_text;  // empty: routed
  std::function<std::string(std::string_view job_id)> ack = channel_ack_text;
  // Whether the owner is told of a job that could not be made or failed before it settled.
  bool job_failures = false;
  // The history's noun in "I verified this <chat>, but could not bind ...".
  std::string_view place = "chat";
  // The service in "Dropped <n> more <Telegram> messages from strangers".
  std::string_view service;
};

struct ChannelSpec {
  std::string_view name;               // "telegram": the row's name in the commands, its task's and its diagnostic tag
  std::string_view scan_source;        // the injection scanner's source name
  std::string_view injection_kind;     // the audit kind of a message the scanner blocked
  std::string_view injection_summary;  // the audit summary of a message the scanner blocked
  std::string_view drop_summary_kind;  // the audit kind of the strangers' drops held back and counted
  authority::RequestIngress ingress = authority::RequestIngress::paired_telegram;  // also the jobs' origin
  std::size_t handled_kept = 512;
  // The read position is saved before an owner's message is answered (at most once), not after
  // (at least once).
  bool save_before_answer = false;
  ChannelTexts texts;

  // Configured and switched on; an unreadable configuration is the error.
  std::function<Result<bool>()> configured;
  // The task starts: a switch-off reason an earlier task left is cleared, the row's memory of
  // earlier failures forgotten.
  std::function<void()> on_start;
  std::function<Result<ChannelBatch>(std::stop_token)> fetch;
  // The wait after a failed fetch; none: the task ends (the row switched itself off).
  std::function<std::optional<std::chrono::milliseconds>(const Error&)> failed;
  std::function<void(const std::string& cursor)> save_cursor;
  // The live owner binding; none: the message ends quietly.
  std::function<Result<std::optional<ChannelOwner>>()> owner;
  std::function<Result<void>(const ChannelAddress&, std::string_view origin, std::string_view inbound,
                             std::string_view stage, std::string_view text)>
      reply;
  // A message whose handling failed (its failure is counted as carried).
  std::function<void(const ChannelMessage&, const Error&)> message_failed;
};

// One warning of the channel's own in the audit log, its surface the channel's name; a failure to
// append is ignored.
void record_channel_audit(std::string_view surface, std::string kind, std::string summary, Json details);

// Starts and stops the rows: the runtime the composition root made, handed to the commands and
// tools with their call.
class ChannelControl {
 public:
  virtual ~ChannelControl() = default;
  // Starts the row's task when it is configured and switched on and none runs.
  virtual void start(std::string_view channel) = 0;
  // Asks the row's task to end and waits at most `limit`; false when it had not ended.
  virtual bool stop(std::string_view channel, std::chrono::milliseconds limit) = 0;
  virtual bool running(std::string_view channel) const = 0;
  // Every row, each waited for at most `limit`; false when one had not ended.
  virtual bool stop_all(std::chrono::milliseconds limit) = 0;
};

// The control among what the composition root made; none in a process that reads no channel (the
// command line) or without `services`.
ChannelControl* channel_control(const foundation::ProgramServices* services);
// Starts the row through `control`; without one, says `absent` on standard error instead.
void start_channel(ChannelControl* control, std::string_view channel,
                   std::string_view absent = "poller not available in this build; not started");

}  // namespace zorvik::channels
