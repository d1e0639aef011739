/*
 * Keeps one background task that cycles over the Slack account: with an owner bound it reads that
 * conversation, otherwise it looks through the direct messages for the outstanding pairing code.
 * Each cycle loads the config afresh and answers how long to sleep, or nothing when the poller
 * should end. Changes to the config go through update callbacks that check again what they rely
 * on, since the code or owner may change during a pass. SlackPollerMemory lives as long as one
 * poller run and holds what was handled or judged. An atomic flag admits one poller at a time, and
 * a mutex guards its handle.
 */
#include "core/slack/poller.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "core/channels/channel_state.h"
#include "core/channels/pairing.h"
#include "core/channels/slack_connect.h"
#include "core/channels/telegram.h"
#include "core/foundation/audit.h"
#include "core/slack/inbound.h"
#include "platform/runtime.h"

namespace zorvik::slack {

namespace {

using channels::SlackConfig;
using channels::SlackMessage;
using channels::UnreadableConfig;

constexpr std::string_view kSlackPairedText =
    "\xE2\x9C\x93 Paired. You're now the authorized user for this bot. Bound to your Slack account ID \xE2\x80\x94 "
    "only "
    "your account can drive the agent; I never read group channels or anyone else's DMs. Send a message and I'll "
    "route it to your Quillmere agent on your computer.";
// Ends in a space because count_wrong_slack_code appends the number of tries left, as in "2 more
// tries from this conversation."
constexpr std::string_view kSlackWrongCodeText =
    "\xE2\x9C\x97 That's not the current code. Codes expire after 10 minutes. Open Quillmere and ask your agent to "
    "call "
    "channels.list; if no code is outstanding, ask it to call channels.pair for Slack, then send the code here. ";
constexpr std::string_view kSlackTriesUsedText =
    "\xE2\x9C\x97 Still not the current code, and this conversation has used all its tries for it. Open Quillmere and "
    "ask your agent to call channels.pair for Slack, then send the fresh code here.";
constexpr std::string_view kSlackCodeRetiredText =
    "\xE2\x9C\x97 That code is wrong, and this code has been guessed at from enough different accounts that I've "
    "retired it. Open Quillmere Studio and ask your agent to call channels.pair for Slack, then send the fresh code "
    "here.";

// Internal outcomes of a discovery change: the code was replaced meanwhile, or nothing changed.
constexpr std::string_view kSlackCodeChanged = "slack_code_changed";
constexpr std::string_view kSlackNothingToSave = "slack_nothing_to_save";

// The attempt counts belong to the code and go with it; left behind, they would be held against
// the next one.
void clear_slack_code(SlackConfig& config) {
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingAttempts.clear();
  config.pairingFailedAttempts = 0;
}

// The digits of a ts: its whole part without leading zeros and its fraction without trailing ones.
std::optional<std::pair<std::string_view, std::string_view>> slack_ts_parts(std::string_view ts) {
  // Example: "0012.3400" gives "12" and "34", and "12" and "12.0" both give "12" with an empty
  // fraction, so equal numbers end up as equal parts.
  const auto dot = ts.find('.');
  std::string_view whole = ts.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : ts.substr(dot + 1);
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !digits(whole) || !digits(fraction)) return std::nullopt;
  // "12" is accepted but "12." is not: a dot needs digits after it.
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Both parts are views into `ts`, so the caller's text has to outlive them. A whole part of
  // zeros keeps one digit, "0".
  return std::pair{whole, fraction};
}

// The later of two read positions; a position that does not read as a number loses.
std::optional<std::string> later_slack_ts(std::optional<std::string> a, const std::optional<std::string>& b) {
  // With one side missing the other is returned unexamined, so the result is a readable number
  // only if that input was.
  if (!b) return a;
  if (!a) return b;
  const auto greater = slack_ts_greater(*b, *a);
  // At least one side does not parse: `a` is kept if it reads as a number, otherwise `b` is
  // returned, whatever it holds.
  if (!greater) return slack_ts_parts(*a) ? a : b;
  return *greater ? b : a;
}

// Holds the handle of the current or last poller. Whether one is running is told by the flag
// below, which can be read without this mutex.
struct SlackPollerRegistry {
  std::mutex mutex;
  platform::TaskHandle task;
};
SlackPollerRegistry& slack_poller_registry() {
  static SlackPollerRegistry registry;
  return registry;
}
// Set by the starter that wins and cleared by the poller as it leaves, or by the starter when no
// task came up.
std::atomic<bool> slack_poller_started{false};

#ifdef ZORVIK_TEST_SEAMS
// Milliseconds; negative: none.
std::atomic<long long> slack_poller_wait_cap_ms{-1};
#endif

// The task's sleep after a cycle that answered `wait`.
std::chrono::milliseconds slack_poller_sleep(std::chrono::seconds wait) {
#ifdef ZORVIK_TEST_SEAMS
  // The cap can only shorten a sleep: at 50, a wait of 5 seconds becomes 50 milliseconds and a
  // wait of 0 stays 0.
  if (const long long cap = slack_poller_wait_cap_ms.load(); cap >= 0)
    return std::min<std::chrono::milliseconds>(wait, std::chrono::milliseconds(cap));
#endif
  return wait;
}

void switch_slack_off(const Error& error) {
  diagnostic_line("slack", "poller: auth error (" + error.message + "); stopping");
  const std::string reason =
      "Slack rejected the token (" + error.message + "). Reconnect the workspace to issue a new one.";
  // The flag is saved so that a later start also finds the account switched off, with the reason
  // kept beside it. If the save fails, this poller still ends, because the cycle answers nothing
  // after this call.
  static_cast<void>(channels::update_slack_config([&](SlackConfig& config) -> Result<void> {
    config.enabled = false;
    config.disabledReason = reason;
    config.disabledAt = unix_now_secs();
    return {};
  }));
  foundation::AuditEvent event;
  event.kind = "slack.poller_self_disabled";
  event.severity = "warning";
  event.summary = "Slack poller switched itself off: " + reason;
  event.surface = "slack";
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// The discovery step for one wrong or right code; `current` follows every save.
struct SlackDiscovery {
  std::string_view token;
  SlackConfig current;
  SlackPollerMemory& memory;
  SecretString key;
};

// `next` goes on with the following message; `pass_ends` leaves the whole pass, including the
// conversations not yet read.
enum class SlackJudged { next, pass_ends };

// Binds the sender and this conversation as the owner's after a matching code. The binding is
// saved first and the memory and greeting follow, so a failed save leaves no half-made pairing
// behind.
Result<SlackJudged> pair_slack_owner(SlackDiscovery& run, const channels::SlackIm& im, const SlackMessage& message,
                                     const std::string& sender) {
  const auto code = run.current.pairingCode;
  auto saved = channels::update_slack_config([&](SlackConfig& config) -> Result<void> {
    // The match was made against this pass's copy of the config. If the code was replaced or an
    // owner bound in the meantime, the match no longer counts.
    if (config.pairingCode != code || config.ownerChannelId)
      return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
    config.ownerUserId = sender;
    config.ownerChannelId = im.id;
    // A new random value for every pairing, so a binding made again to the same account can be
    // told from the earlier one.
    config.bindingGeneration = random_hex(16);
    // The owner's conversation is read from after the message that carried the code, so the code
    // itself is not taken as a request.
    config.lastTs = message.ts;
    clear_slack_code(config);
    return {};
  });
  if (!saved) {
    // Not an error: the pass just ends, and the next cycle loads the config as it now stands.
    if (saved.error().code == kSlackCodeChanged) return SlackJudged::pass_ends;
    return fail(saved.error());
  }
  run.memory.code.reset();
  run.memory.discovery_positions.clear();
  // The pairing is already saved and stands even if this greeting cannot be sent.
  static_cast<void>(channels::slack_send_text(run.token, im.id, kSlackPairedText));
  return SlackJudged::pass_ends;
}

// Books a failed attempt and tells the sender where they stand. The verdict is written inside the
// update callback and read after it, so it is meaningful only once the save has succeeded.
Result<SlackJudged> count_wrong_slack_code(SlackDiscovery& run, const channels::SlackIm& im, const std::string& sender,
                                           std::uint32_t wrong) {
  const auto code = run.current.pairingCode;
  channels::PairingVerdict verdict;
  auto saved = channels::update_slack_config([&](SlackConfig& config) -> Result<void> {
    if (config.pairingCode != code || config.ownerChannelId)
      return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
    verdict = channels::record_pairing_attempt(config.pairingAttempts, config.pairingFailedAttempts, sender, wrong);
    // Nothing was counted for a sender already out of tries, so the save is declined; the caller
    // then moves on to the next message without a reply.
    if (verdict.kind == channels::PairingVerdictKind::sender_already_locked)
      return fail(tool_error_new(kSlackNothingToSave, "nothing changed"));
    // The retired code is removed in the same save that counts the last attempt, so it cannot be
    // matched in between.
    if (verdict.kind == channels::PairingVerdictKind::code_retired) clear_slack_code(config);
    return {};
  });
  if (!saved) {
    if (saved.error().code == kSlackCodeChanged) return SlackJudged::pass_ends;
    if (saved.error().code == kSlackNothingToSave) return SlackJudged::next;
    return fail(saved.error());
  }
  // The next message of this pass is judged against the new counts. Without this, a sender locked
  // by this attempt would still pass the lock check in judge_slack_message.
  run.current = std::move(*saved);
  std::string answer;
  switch (verdict.kind) {
    case channels::PairingVerdictKind::counted:
      answer =
          std::string(kSlackWrongCodeText) + std::to_string(verdict.tries_left) + " more tries from this conversation.";
      break;
    case channels::PairingVerdictKind::sender_locked:
      answer = kSlackTriesUsedText;
      break;
    // Reached for a retired code; the already locked case was turned away in the callback.
    default:
      answer = kSlackCodeRetiredText;
      break;
  }
  static_cast<void>(channels::slack_send_text(run.token, im.id, answer));
  // With the code retired there is nothing left to match, so the other conversations are not read.
  return verdict.kind == channels::PairingVerdictKind::code_retired ? SlackJudged::pass_ends : SlackJudged::next;
}

// One message of a direct-message conversation while a code is outstanding. A sender out of
// tries is neither matched nor answered.
Result<SlackJudged> judge_slack_message(SlackDiscovery& run, const channels::SlackIm& im, const SlackMessage& message) {
  if (message.subtype || message.bot_id) return SlackJudged::next;
  // A message without a user is put down to the other party of the conversation. If neither is
  // known, there is nobody to count an attempt against and the message is passed over.
  const std::optional<std::string> sender = message.user ? message.user : im.user;
  if (!sender || !run.current.pairingCode) return SlackJudged::next;
  // Checked before the match, so even the right code does not pair a sender who is out of tries.
  if (channels::pairing_sender_locked(run.current.pairingAttempts, *sender)) return SlackJudged::next;
  const auto match = channels::match_sealed_pairing_code(message.text.value_or(""), *run.current.pairingCode, run.key);
  switch (match.kind) {
    case channels::PairingMatchKind::matched:
      return pair_slack_owner(run, im, message, *sender);
    case channels::PairingMatchKind::wrong:
      return count_wrong_slack_code(run, im, *sender, match.wrong);
    case channels::PairingMatchKind::no_code:
      break;
  }
  return SlackJudged::next;
}

}  // namespace

// The key is channel and ts together, as a ts tells messages apart only within its channel. The
// set starts empty with each poller run; across runs the saved read position does this work.
bool SlackPollerMemory::was_handled(const std::string& channel, const std::string& ts) const {
  return handled.contains({channel, ts});
}

void SlackPollerMemory::remember_handled(const std::string& channel, const std::string& ts) {
  handled.insert({channel, ts});
}

// Compares as text, without rounding through a floating-point number. After the leading zeros are
// gone a longer whole part is larger, so "1000" beats "999", while fractions compare digit by
// digit: "5" beats "45" as .5 beats .45. Equal values give false, and an unreadable side gives no
// answer.
std::optional<bool> slack_ts_greater(std::string_view a, std::string_view b) {
  const auto left = slack_ts_parts(a);
  const auto right = slack_ts_parts(b);
  if (!left || !right) return std::nullopt;
  if (left->first.size() != right->first.size()) return left->first.size() > right->first.size();
  if (left->first != right->first) return left->first > right->first;
  return left->second > right->second;  // digit strings without trailing zeros compare as fractions
}

// Returns one page of at most 50 messages, oldest first, newer than `oldest` when that is given.
Result<std::vector<SlackMessage>> fetch_slack_history(std::string_view token, std::string_view channel_id,
                                                      std::optional<std::string_view> oldest) {
  std::string query = "channel=" + std::string(channel_id) + "&limit=50";
  if (oldest) query.append("&oldest=").append(*oldest);
  const std::string body = ZORVIK_TRY(channels::slack_web_api_request(token, "conversations.history", query));
  auto history = channels::read_slack_history(body);
  if (!history) return fail(tool_error_parse("conversations.history parse: " + history.error().message));
  // A reply can parse well and still carry a refusal. The mapped error's code decides in
  // slack_poller_cycle whether the poller ends or waits.
  if (!history->ok) return fail(channels::map_slack_error(history->error.value_or("conversations.history failed")));
  // Slack lists the newest message first. Reversed, the messages are handled in the order they
  // were sent, which the moving read position relies on.
  std::ranges::reverse(history->messages);
  return std::move(history->messages);
}

// Looks for the outstanding code in every listed direct-message conversation. Finding no code to
// look for is a success; an error means that Slack, the seal key or the config save failed.
Result<void> run_slack_discovery(std::string_view token, const SlackConfig& config, SlackPollerMemory& memory) {
  if (config.pairingCodeIssuedAt) {
    if (!config.pairingCode) return {};
    const std::uint64_t now = unix_now_secs();
    const std::uint64_t issued = *config.pairingCodeIssuedAt;
    // The subtraction is guarded because both times are unsigned: issued at 130 with the clock at
    // 100 gives an age of 0 instead of a huge number. A code exactly at its lifetime is still
    // good.
    if ((now > issued ? now - issued : 0) > channels::kPairingCodeLifetimeSecs) {
      memory.code.reset();
      memory.discovery_positions.clear();
      auto cleared = channels::update_slack_config([&](SlackConfig& fresh) -> Result<void> {
        // Clears only the code this pass saw expire. One issued in the meantime stays, and that
        // outcome is not treated as a failure below.
        if (fresh.pairingCode != config.pairingCode || fresh.pairingCodeIssuedAt != config.pairingCodeIssuedAt)
          return fail(tool_error_new(kSlackCodeChanged, "the code changed"));
        clear_slack_code(fresh);
        return {};
      });
      if (!cleared && cleared.error().code != kSlackCodeChanged) return fail(cleared.error());
      return {};
    }
  }
  // A code without an issue time skips the expiry check above and is still looked for.
  if (!config.pairingCode) return {};
  // Positions belong to one code: a new code starts them again from its own issue time.
  const std::pair<std::string, std::uint64_t> code{*config.pairingCode, config.pairingCodeIssuedAt.value_or(0)};
  if (memory.code != code) {
    memory.code = code;
    memory.discovery_positions.clear();
  }
  // The seal key is fetched before the first request to Slack, so a missing key ends the pass
  // without any traffic.
  SlackDiscovery run{token, config, memory, ZORVIK_TRY(channels::pairing_seal_key())};
  const std::string listed =
      ZORVIK_TRY(channels::slack_web_api_request(token, "conversations.list", "types=im&limit=200"));
  auto list = channels::read_slack_conversations_list(listed);
  if (!list) return fail(tool_error_parse("conversations.list parse: " + list.error().message));
  if (!list->ok) return fail(channels::map_slack_error(list->error.value_or("conversations.list failed")));
  for (const channels::SlackIm& im : list->channels) {
    // Only messages newer than the code and than what this conversation already had judged.
    std::optional<std::string> oldest = config.lastTs;
    // The latest of three bounds wins: issued at 1000 and judged up to "1050.2", the page starts
    // after "1050.2". Without the issue time, older chatter could be counted as wrong guesses at
    // this code.
    if (config.pairingCodeIssuedAt) oldest = later_slack_ts(oldest, std::to_string(*config.pairingCodeIssuedAt));
    if (auto seen = memory.discovery_positions.find(im.id); seen != memory.discovery_positions.end())
      oldest = later_slack_ts(oldest, seen->second);
    auto messages = ZORVIK_TRY(fetch_slack_history(token, im.id, oldest));
    for (const SlackMessage& message : messages) {
      // On an error the position below is not moved, so the same message is judged again in the
      // next pass.
      const SlackJudged judged = ZORVIK_TRY(judge_slack_message(run, im, message));
      if (judged == SlackJudged::pass_ends) return {};
      // An unreadable ts must not become a position, as later comparisons with it would have no
      // answer.
      if (message.ts && slack_ts_parts(*message.ts)) {
        std::string& position = memory.discovery_positions[im.id];
        // A conversation seen for the first time gets an empty string from the map, which counts
        // here as no position yet.
        position =
            later_slack_ts(position.empty() ? std::nullopt : std::optional(position), message.ts).value_or(*message.ts);
      }
    }
  }
  return {};
}

// The wait starts from the kind of error, and a wait requested by Slack can lengthen it but not
// shorten it.
std::chrono::seconds slack_failed_pass_wait(const Error& error) {
  std::chrono::seconds wait = error.code == channels::kSlackRateLimitedCode ? kSlackRateLimitedWait : kSlackFailedWait;
  if (error.details && error.details->is_object()) {
    const auto asked = error.details->find(channels::kRetryAfterDetail);
    // Negative numbers and text are ignored. The limit is applied while the value is still
    // unsigned, so a huge request cannot overflow the conversion to seconds.
    if (asked != error.details->end() && asked->is_number_unsigned())
      wait = std::max(wait,
                      std::chrono::seconds(std::min(asked->get<std::uint64_t>(), channels::kSlackMaxRetryAfterSecs)));
  }
  return wait;
}

// An empty answer ends the poller; anything else is the sleep before the next cycle.
std::optional<std::chrono::seconds> slack_poller_cycle(SlackPollerMemory& memory, const SlackPollerServices& services) {
  auto loaded = channels::load_slack_config();
  // An unreadable config is waited out rather than taken as switched off.
  if (!loaded) return kSlackUnloadableWait;
  const SlackConfig config = std::move(*loaded);
  if (!config.enabled || !config.teamId) return std::nullopt;
  auto token = channels::load_slack_bot_token(*config.teamId);
  if (!token) {
    diagnostic_line(
        "slack", "poller: token unavailable (" + token.error().code + " " + token.error().message + "); pausing 30s");
    return kSlackNoTokenWait;
  }
  // Taken from the config as loaded: a pass that has just paired an owner still answers the
  // unpaired wait, and the conversation is first read in the next cycle.
  const bool paired = config.ownerChannelId.has_value();
  auto pass =
      paired ? poll_slack_conversation(*token, config, memory, services) : run_slack_discovery(*token, config, memory);
  // Placed ahead of every return below, so the token is wiped whether the pass succeeded or not.
  secure_wipe(*token);
  if (pass) return paired ? kSlackPairedWait : kSlackUnpairedWait;
  // A rejected token is the one failed pass that ends the poller; other errors are retried after a
  // wait.
  if (pass.error().code == channels::kSlackAuthCode) {
    switch_slack_off(pass.error());
    return std::nullopt;
  }
  const auto wait = slack_failed_pass_wait(pass.error());
  diagnostic_line("slack", "poller: " + pass.error().code + " " + pass.error().message + "; retrying in " +
                               std::to_string(wait.count()) + "s");
  return wait;
}

// The memory is local, so each run starts with nothing remembered. The loop ends on a stop
// request, on a cycle with no wait, or on a sleep that reports false.
void run_slack_poller(std::stop_token stop, const SlackPollerServices& services) {
  diagnostic_line("slack", "poller starting");
  // Every Slack call this task makes ends its transfer when the task is asked to stop.
  const channels::ChannelSendStopScope calls_end_at_stop(stop);
  SlackPollerMemory memory;
  while (!stop.stop_requested()) {
    const auto wait = slack_poller_cycle(memory, services);
    if (!wait || !platform::sleep_for(slack_poller_sleep(*wait), stop)) break;
  }
  // Cleared however the loop ended, so that a later start is let in again.
  slack_poller_started.store(false);
  diagnostic_line("slack", "poller exited");
}

void start_slack_poller() { start_slack_poller(SlackPollerServices{}); }

// Does nothing when Slack is not set up or is switched off. Otherwise it claims the flag first and
// then replaces the handle under the registry's mutex.
void start_slack_poller(SlackPollerServices services) {
  auto loaded = channels::load_slack_config();
  if (!loaded) {
    diagnostic_line("slack",
                    "start: load_config failed (" + loaded.error().code + " " + loaded.error().message + "); skipping");
    return;
  }
  if (!loaded->teamId || !loaded->enabled) return;
  // The exchange sets and tests in one step, so of two callers arriving together just one goes on.
  if (slack_poller_started.exchange(true)) {
    diagnostic_line("slack", "poller already running");
    return;
  }
  // Removes what switch_slack_off left in the config, now that the account is enabled again. Only
  // the starter that won the flag does this.
  if (loaded->disabledReason)
    static_cast<void>(channels::update_slack_config([](SlackConfig& config) -> Result<void> {
      config.disabledReason.reset();
      config.disabledAt.reset();
      return {};
    }));
  SlackPollerRegistry& registry = slack_poller_registry();
  std::lock_guard lock(registry.mutex);
  // A poller that cleared the flag is at its last line: wait for it before its handle goes.
  if (registry.task.valid()) registry.task.join();
  // The services move into the task's own closure, which keeps them alive for as long as the
  // poller uses them.
  registry.task = platform::spawn_blocking(
      "slack-poller", [services = std::move(services)](std::stop_token stop) { run_slack_poller(stop, services); });
  if (!registry.task.valid()) {
    // Without this reset every later start would report a poller already running.
    slack_poller_started.store(false);
    diagnostic_line("slack", "poller could not be started");
  }
}

// Still true after a stop request until the loop has been left, so it does not mean that another
// cycle will follow.
bool slack_poller_running() { return slack_poller_started.load(); }

// Asks the poller to stop and returns once it has ended. Job runners it started are not waited for
// here; join_slack_job_runners does that.
void stop_slack_poller() {
  platform::TaskHandle task;
  {
    SlackPollerRegistry& registry = slack_poller_registry();
    std::lock_guard lock(registry.mutex);
    // Taken out under the lock but joined outside it, so the mutex is not held while a cycle winds
    // down.
    task = std::move(registry.task);
  }
  if (!task.valid()) return;
  task.request_stop();
  task.join();
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// No cap is stored as -1, which slack_poller_sleep reads as none. A change takes effect at the
// next computed sleep and does not cut short one already under way.
void set_slack_poller_wait_cap(std::optional<std::chrono::milliseconds> cap) {
  slack_poller_wait_cap_ms.store(cap ? cap->count() : -1);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::slack
