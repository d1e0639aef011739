/*
 * Polls the owner's Teams self-chat through Microsoft Graph and passes new owner notes to
 * handle_teams_owner_message. start_teams_poller spawns one task, whose body repeats
 * run_teams_poll_cycle until a stop is requested or a cycle says to end. A cycle loads the
 * configuration, fetches and parses a page, waits for open sends, reloads the configuration and
 * walks the page from oldest to newest. Two records keep a note from being handled twice: the
 * saved lastSeen position and the ids in TeamsPollerState, which live as long as the task. The
 * running flag admits one poller at a time, and a mutex guards the task handle.
 */
#include "core/teams/poller.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/channels/html_text.h"
#include "core/foundation/audit.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"
#include "core/teams/inbound.h"
#include "platform/runtime.h"

namespace zorvik::teams {

namespace {

// Raised by start_teams_poller before the task exists, and lowered by the task as it ends or by a
// start that failed. stop_teams_poller does not touch it.
std::atomic<bool>& teams_running_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The mutex guards the handle between a start that replaces it and a stop that joins it.
struct TeamsPollerTask {
  std::mutex mutex;
  platform::TaskHandle handle;
};

TeamsPollerTask& teams_poller_task() {
  static TeamsPollerTask task;
  return task;
}

// Kept as an atomic count so that a test can change the interval while the poller task reads it.
std::atomic<std::int64_t>& teams_interval_ms() {
  static std::atomic<std::int64_t> ms{std::chrono::milliseconds(kTeamsPollInterval).count()};
  return ms;
}

std::chrono::milliseconds teams_interval() { return std::chrono::milliseconds(teams_interval_ms().load()); }

Result<std::optional<std::string>> teams_optional_text(const Json& object, std::string_view key,
                                                       std::string_view record) {
  auto read = json_field::optional_string(object, key);
  if (!read) return fail(tool_error_parse("struct " + std::string(record) + ": " + read.error().message));
  return std::move(*read);
}

// The object under `key`, when present and not null; a member of another type names `record`.
Result<const Json*> teams_optional_object(const Json& object, std::string_view key, std::string_view record) {
  const auto found = object.find(key);
  // A null member counts as absent, so a message whose `from` is null still parses and merely has
  // no senderId.
  if (found == object.end() || found->is_null()) return static_cast<const Json*>(nullptr);
  if (!found->is_object())
    return fail(
        tool_error_parse("invalid type for field `" + std::string(key) + "`: expected struct " + std::string(record)));
  // Points into `object`, so the caller must keep that value alive while using the result.
  return &*found;
}

// Only `id` is required; the other members stay empty when absent. A member of the wrong type
// fails the message, and parse_graph_chat_messages then fails the whole page.
Result<GraphChatMessage> graph_chat_message_from_json(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("invalid type: expected struct GraphChatMessage"));
  GraphChatMessage message;
  auto id = json_field::string(value, "id");
  if (!id) return fail(tool_error_parse("struct GraphChatMessage: " + id.error().message));
  message.id = std::move(*id);
  message.messageType = ZORVIK_TRY(teams_optional_text(value, "messageType", "GraphChatMessage"));
  message.createdDateTime = ZORVIK_TRY(teams_optional_text(value, "createdDateTime", "GraphChatMessage"));
  if (const Json* from = ZORVIK_TRY(teams_optional_object(value, "from", "GraphMessageFrom")))
    if (const Json* user = ZORVIK_TRY(teams_optional_object(*from, "user", "GraphMessageUser")))
      message.senderId = ZORVIK_TRY(teams_optional_text(*user, "id", "GraphMessageUser"));
  if (const Json* body = ZORVIK_TRY(teams_optional_object(value, "body", "GraphMessageBody"))) {
    message.contentType = ZORVIK_TRY(teams_optional_text(*body, "contentType", "GraphMessageBody"));
    message.content = ZORVIK_TRY(teams_optional_text(*body, "content", "GraphMessageBody"));
  }
  return message;
}

// Appends one audit event of the surface "teams"; a failure to append is ignored.
void record_teams_poller_audit(std::string kind, std::string summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = "warning";
  event.summary = std::move(summary);
  event.surface = "teams";
  event.details = std::move(details);
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// The read position moves on before an owner's message is handled, so a handling that fails is
// not read again; past the bot's own notes and the strangers' it moves once at the end of the
// page. An unreadable file is left as it is.
void advance_teams_last_seen(const std::string& created) {
  auto saved = channels::update_teams_config([&](channels::TeamsConfig& config) -> Result<void> {
    // Compared inside the update, against the stored value rather than the page's snapshot, so the
    // position only ever moves forward.
    if (graph_time_is_newer(created, config.lastSeen)) config.lastSeen = created;
    return {};
  });
  static_cast<void>(saved);
}

// The Microsoft account is gone: the channel is switched off and unbound, as teams_disable does.
void switch_teams_off() {
  auto saved = channels::update_teams_config([](channels::TeamsConfig& config) -> Result<void> {
    // Has to come before the reset below, which clears the chat id that names the history.
    channels::forget_teams_history(config.selfChatId);
    config.enabled = false;
    config.selfChatId.reset();
    config.ownerUserId.reset();
    config.bindingGeneration.reset();
    return {};
  });
  static_cast<void>(saved);
}

// `snapshot` must hold a selfChatId, which is dereferenced below; the cycle has checked it. Its
// lastSeen stays the same for the whole page, so two notes with an equal time on one page are both
// taken.
void handle_teams_page(TeamsPollerState& state, std::vector<GraphChatMessage> page,
                       const channels::TeamsConfig& snapshot, std::stop_token stop) {
  // The walk must go forward in time because the position moves with it. With notes at 10:01 and
  // 10:02, handling 10:02 first and then stopping would save 10:02, and the 10:01 note would never
  // be selected again.
  std::reverse(page.begin(), page.end());  // Graph lists the newest first
  // Time of the newest own or stranger's note whose position is not saved yet. For own 10:01,
  // stranger 10:02, owner 10:03 and own 10:04 there are two saves: 10:03 before the owner's note
  // is handled, and 10:04 after the loop.
  std::optional<std::string> unsaved;
  for (const GraphChatMessage& message : page) {
    // A stop ends the page between notes: those not reached are still newer than the read
    // position, and the next poller takes them in.
    if (stop.stop_requested()) break;
    const std::string text = teams_message_text(message);
    if (!teams_message_selected(message, text, snapshot.lastSeen)) continue;
    // Saving the position can fail without notice, and the next cycle then selects the same note
    // again; the remembered id stops it here.
    if (state.handled.contains(message.id)) continue;
    const TeamsSender sender = classify_teams_message(message, text, snapshot);
    state.handled.insert(message.id);
    // createdDateTime has a value here, since teams_message_selected turns away a message without
    // one.
    unsaved = *message.createdDateTime;
    if (sender == TeamsSender::own) continue;
    if (sender == TeamsSender::stranger) {
      diagnostic_line("teams", "dropping message from non-owner user in self-chat (from=" +
                                   (message.senderId ? "Some(\"" + *message.senderId + "\")" : std::string("None")) +
                                   ")");
      record_teams_poller_audit("teams.dropped_non_owner_user",
                                "Dropped Teams message from non-owner user in self-chat",
                                Json{{"chat_id", *snapshot.selfChatId}, {"message_id", message.id}});
      continue;
    }
    advance_teams_last_seen(*unsaved);
    unsaved.reset();
    handle_teams_owner_message(TeamsInbound{*snapshot.selfChatId, message.id, text});
  }
  // Also runs after a stop broke the loop, so the notes already passed over are not read again by
  // the next poller.
  if (unsaved) advance_teams_last_seen(*unsaved);
}

}  // namespace

// A body without `value` gives an empty list, not an error. The first item that fails to parse
// ends the whole parse, so a page is taken in full or not at all.
Result<std::vector<GraphChatMessage>> parse_graph_chat_messages(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(tool_error_parse(parsed.error().message));
  if (!parsed->is_object()) return fail(tool_error_parse("invalid type: expected struct GraphChatMessageList"));
  auto value = json_field::optional_array(*parsed, "value");
  if (!value) return fail(tool_error_parse("struct GraphChatMessageList: " + value.error().message));
  std::vector<GraphChatMessage> messages;
  if (*value)
    for (const Json& item : **value) messages.push_back(ZORVIK_TRY(graph_chat_message_from_json(item)));
  return messages;
}

// Brings a UTC time to a fixed width, so that comparing strings compares times: "10:00:00.12Z"
// ends as "10:00:00.1200000" and "10:00:00Z" as "10:00:00.0000000". Compared raw, "10:00:00Z"
// would sort after "10:00:00.5Z", because 'Z' is greater than '.'. Only a trailing Z is dropped;
// no offset is converted.
std::string normalize_graph_time(std::string_view text) {
  std::string_view t = unicode::trim_white_space(text);
  while (t.ends_with('Z')) t.remove_suffix(1);
  const std::size_t dot = t.find('.');
  const std::string_view head = t.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  // At most 7 characters of the fraction; a character is a scalar, so a cut never splits one.
  fraction = unicode::take_scalars(fraction, 7);
  std::string out(head);
  out += '.';
  out += fraction;
  out.append(7 - std::min<std::size_t>(7, unicode::count_scalars(fraction)), '0');
  return out;
}

// A blank `created` is never newer, and with no last_seen any other time is. The comparison is
// strict: a note at exactly the saved position counts as read, and ".1Z" equals ".10Z".
bool graph_time_is_newer(std::string_view created, const std::optional<std::string>& last_seen) {
  if (unicode::trim_white_space(created).empty()) return false;
  if (!last_seen || unicode::trim_white_space(*last_seen).empty()) return true;
  return normalize_graph_time(created) > normalize_graph_time(*last_seen);
}

// Selection, classification and the owner handler all work on this one result. A body without a
// content type is taken as plain text and only trimmed.
std::string teams_message_text(const GraphChatMessage& message) {
  const std::string content = message.content.value_or("");
  if (message.contentType && channels::is_html_content_type(*message.contentType))
    return channels::html_to_text(content);
  return std::string(unicode::trim_white_space(content));
}

bool teams_message_selected(const GraphChatMessage& message, std::string_view text,
                            const std::optional<std::string>& last_seen) {
  // An absent messageType also differs from "message", so such an entry is turned away too.
  if (message.messageType != "message") return false;
  if (unicode::trim_white_space(text).empty()) return false;
  return graph_time_is_newer(message.createdDateTime.value_or(""), last_seen);
}

// The checks for this system's own posts come before the sender check: a post of its own that
// carries the owner's user id would otherwise pass as an owner's note and be answered. The match
// by text alone runs only when neither the id nor the marker has settled it. If either user id is
// missing, the result is stranger.
TeamsSender classify_teams_message(const GraphChatMessage& message, std::string_view text,
                                   const channels::TeamsConfig& snapshot) {
  if (std::find(snapshot.sentLedger.begin(), snapshot.sentLedger.end(), message.id) != snapshot.sentLedger.end())
    return TeamsSender::own;
  if (channels::is_own_teams_post(message.id)) return TeamsSender::own;
  if (channels::starts_with_own_marker(text)) return TeamsSender::own;
  if (channels::take_unanswered_teams_post(text)) return TeamsSender::own;
  if (snapshot.ownerUserId && message.senderId && *snapshot.ownerUserId == *message.senderId) return TeamsSender::owner;
  return TeamsSender::stranger;
}

// Retry advice can lengthen the wait but never shorten it: with an interval of 5 s, an advised 30
// s gives 30 s and an advised 2 s gives 5 s. A value that is not an unsigned number is ignored.
std::chrono::milliseconds teams_backoff_wait(const Error& error, std::chrono::milliseconds interval) {
  std::chrono::milliseconds wait = interval;
  if (error.details && error.details->is_object()) {
    const auto after = error.details->find("retryAfterSeconds");
    if (after != error.details->end() && after->is_number_unsigned()) {
      // Capped before the conversion to milliseconds, where a huge value could overflow.
      const std::uint64_t seconds = std::min(after->get<std::uint64_t>(), microsoft::kMaxRetryAfterSeconds);
      wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(seconds)));
    }
  }
  return wait;
}

// The first member of the outcome ends the poller. That happens when the channel is off or has no
// chat, or when Microsoft is not connected; an unreadable configuration or another Graph error
// only leads to a later retry.
TeamsCycleOutcome run_teams_poll_cycle(TeamsPollerState& state, std::stop_token stop) {
  const std::chrono::milliseconds interval = teams_interval();
  if (!state.started) {
    state.started = true;
    diagnostic_line("teams", "poller starting");
  }
  auto loaded = channels::load_teams_config();
  if (!loaded) return {false, interval};
  if (!loaded->enabled || !loaded->selfChatId) return {true, interval};
  const std::string chat = *loaded->selfChatId;
  auto body = microsoft::graph_get_json("/chats/" + chat + "/messages?$top=20");
  if (!body && body.error().code == microsoft::kNotConnectedCode) {
    diagnostic_line("teams", "poller: Microsoft disconnected; disabling");
    switch_teams_off();
    return {true, interval};
  }
  // A failed fetch and a failed parse are folded into one result, so both take the same logging
  // and back-off path below.
  Result<std::vector<GraphChatMessage>> page =
      body ? parse_graph_chat_messages(*body) : Result<std::vector<GraphChatMessage>>(std::unexpected(body.error()));
  if (body && !page) page = fail(tool_error_with_message("upstream", "messages parse: " + page.error().message));
  if (!page) {
    diagnostic_line("teams", "poller: " + page.error().code + " " + page.error().message + "; backing off");
    return {false, teams_backoff_wait(page.error(), interval)};
  }
  // A post of this system that the list already holds may still wait for Graph's answer: its id
  // is in the ledger once the sends open now have ended.
  channels::wait_for_open_teams_sends(kTeamsSendWaitLimit, stop);
  // The first copy may lack ids that sends added to the ledger during the wait, so a fresh load
  // replaces it; if that load fails, the first copy serves. When the channel has changed
  // meanwhile, the poller is not ended here: the next cycle decides from the configuration it
  // loads.
  channels::TeamsConfig snapshot = std::move(*loaded);
  if (auto fresh = channels::load_teams_config()) {
    // A switch-off or a new binding meanwhile: this page is no longer this chat's to handle.
    if (!fresh->enabled || fresh->selfChatId != chat) return {false, interval};
    snapshot = std::move(*fresh);
  }
  handle_teams_page(state, std::move(*page), snapshot, stop);
  return {false, interval};
}

// The state belongs to this run, so a restarted poller begins with no remembered ids and relies on
// the saved position alone.
void run_teams_poller(std::stop_token stop) {
  TeamsPollerState state;
  while (!stop.stop_requested()) {
    const TeamsCycleOutcome outcome = run_teams_poll_cycle(state, stop);
    if (outcome.end) break;
    platform::sleep_for(outcome.wait, stop);
  }
  // Both ways out of the loop pass here. If the flag stayed up, each later start would report a
  // poller already running.
  teams_running_flag().store(false);
  diagnostic_line("teams", "poller exited");
}

void start_teams_poller() {
  auto loaded = channels::load_teams_config();
  if (!loaded) {
    diagnostic_line("teams",
                    "start: load_config failed (" + loaded.error().code + " " + loaded.error().message + "); skipping");
    return;
  }
  if (!loaded->enabled || !loaded->selfChatId || !loaded->ownerUserId) return;
  // The exchange lets one of several concurrent callers through. The flag goes up before the spawn
  // because the task lowers it itself: raised afterwards, it could stay up for a task that had
  // already ended.
  if (teams_running_flag().exchange(true)) {
    diagnostic_line("teams", "poller already running");
    return;
  }
  TeamsPollerTask& task = teams_poller_task();
  std::lock_guard lock(task.mutex);
  // The task that ran before has ended (its flag is down); its handle goes with it.
  task.handle = platform::spawn_blocking("teams-poller", run_teams_poller);
  // No task exists to lower the flag in this case, so it is lowered here and a later start can try
  // again.
  if (!task.handle.valid()) {
    teams_running_flag().store(false);
    diagnostic_line("teams", "start: the poller task could not be started");
  }
}

bool teams_poller_running() { return teams_running_flag().load(); }

// Puts the start function into a slot of the channels area, so that code there can start the
// poller through the slot.
void install_teams_poller_start() {
  channels::teams_poller_start_slot().put([] { start_teams_poller(); });
}

// True when no task is held or it ended within `limit`. After a timeout the handle is kept, so a
// later call can join the same task again. The lock is held during the join, so a start that needs
// the handle waits for it.
bool stop_teams_poller(std::chrono::milliseconds limit) {
  TeamsPollerTask& task = teams_poller_task();
  std::lock_guard lock(task.mutex);
  if (!task.handle.valid()) return true;
  task.handle.request_stop();
  const bool ended = task.handle.join(platform::Clock::now() + limit);
  if (ended) task.handle = platform::TaskHandle();
  return ended;
}

#ifdef ZORVIK_TEST_SEAMS
// A cycle reads the interval once, at its start, so a wait already under way keeps its old length.
void set_teams_poll_interval_for_testing(std::chrono::milliseconds interval) {
  teams_interval_ms().store(interval.count());
}
void reset_teams_poll_interval_for_testing() {
  teams_interval_ms().store(std::chrono::milliseconds(kTeamsPollInterval).count());
}
#endif

}  // namespace zorvik::teams
