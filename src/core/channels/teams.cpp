/*
 * Keeps the Teams channel's configuration, posts to a chat through Microsoft Graph, and binds or
 * unbinds the owner's chat with themselves. Posts appear under the owner's account, so they must
 * be recognised when the chat is read back: ids go to memory and to the configuration's ledger,
 * texts are kept for posts without a usable answer. A send holds a numbered pass until that record
 * is made; a reader lists the chat, calls wait_for_open_teams_sends, and then asks
 * is_own_teams_post or take_unanswered_teams_post.
 */
#include "core/channels/teams.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/recent_set.h"
#include "base/unicode.h"
#include "core/channels/channel_spec.h"
#include "core/channels/channel_state.h"
#include "core/channels/history.h"
#include "core/channels/telegram_api.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/sign_in.h"
#include "core/microsoft/tokens.h"

namespace zorvik::channels {

namespace {

// How many of this process's own post ids are kept in memory: far more than the newest 20 that
// the poller ever reads back.
constexpr std::size_t kTeamsOwnPostMemory = 512;

constexpr std::string_view kTeamsAlreadyConfigured =
    "Teams is already configured; account, scope, or owner replacement requires exact-action settings approval.";

// One lock for the process, and not a recursive one: the change passed to update_teams_config runs
// while it is held, so calling the load, save or update function from inside a change could lock
// up.
std::mutex& teams_config_lock() {
  static std::mutex lock;
  return lock;
}

Error teams_parse_config_error(std::string_view detail) {
  return tool_error_io_text("parse config: " + std::string(detail));
}

Result<TeamsConfig> read_teams_config_file() {
  auto path = ZORVIK_TRY(teams_config_path());
  auto text = ZORVIK_TRY(read_channel_config(path));
  if (!text) return TeamsConfig{};
  return parse_teams_config(*text);
}

// Files written before bindings had generations get one: a bound owner without one would never
// match a grant.
bool teams_needs_generation(const TeamsConfig& config) {
  return config.selfChatId && config.ownerUserId && !config.bindingGeneration;
}

// The caller must hold teams_config_lock. Both stamps are set on the caller's own object, so it
// matches what is written; createdAt is filled only while it is 0, which makes it equal to
// updatedAt on the first save and fixed from then on.
Result<void> save_teams_config_locked(TeamsConfig& config) {
  config.updatedAt = unix_now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  auto path = ZORVIK_TRY(teams_config_path());
  ZORVIK_TRY(write_channel_config(path, teams_config_text(config)));
  return {};
}

// The gate every send holds from before its POST until its id is recorded, so that a reader
// that listed the chat can wait for the posts it may have seen.
struct TeamsSendGate {
  std::mutex mutex;
  std::condition_variable_any changed;
  // The next ticket number; it only grows, so tickets sort by the order in which sends began.
  std::uint64_t next = 0;
  // Tickets of sends still under way; the set is ordered, so its first element is the oldest.
  std::set<std::uint64_t> open;
};

TeamsSendGate& teams_send_gate() {
  static TeamsSendGate gate;
  return gate;
}

// Takes a ticket when made and gives it back when destroyed, so a send that returns early on an
// error still frees those waiting. Copies are barred because the first one destroyed would close a
// send that is still open.
class TeamsSendPass {
 public:
  TeamsSendPass() {
    TeamsSendGate& gate = teams_send_gate();
    std::lock_guard lock(gate.mutex);
    // Number and entry change under one lock, so a waiter that reads next finds each lower ticket
    // either open or finished, never issued but not yet entered.
    ticket_ = gate.next++;
    gate.open.insert(ticket_);
  }
  ~TeamsSendPass() {
    TeamsSendGate& gate = teams_send_gate();
    {
      std::lock_guard lock(gate.mutex);
      gate.open.erase(ticket_);
    }
    gate.changed.notify_all();
  }
  TeamsSendPass(const TeamsSendPass&) = delete;
  TeamsSendPass& operator=(const TeamsSendPass&) = delete;

 private:
  std::uint64_t ticket_ = 0;
};

struct TeamsOwnPosts {
  std::mutex mutex;
  RecentSet<std::string> ids{kTeamsOwnPostMemory};
};

TeamsOwnPosts& teams_own_posts() {
  static TeamsOwnPosts posts;
  return posts;
}

void remember_own_teams_post(const std::string& id) {
  TeamsOwnPosts& posts = teams_own_posts();
  std::lock_guard lock(posts.mutex);
  posts.ids.insert(id);
}

// How many texts of posts whose answer never came back are kept.
constexpr std::size_t kTeamsUnansweredPostMemory = 64;

// A post whose answer never came back (the emergency stop or a time limit cut the send off,
// Graph failed after storing it, an answer without an id) may still be in the chat under the
// owner's account, with no id to know it by: its text is kept instead, until a message with that
// text is classified.
struct TeamsUnansweredPosts {
  std::mutex mutex;
  std::deque<std::string> texts;
};

TeamsUnansweredPosts& teams_unanswered_posts() {
  static TeamsUnansweredPosts posts;
  return posts;
}

// Stored trimmed, just as take_unanswered_teams_post trims what it looks for, so white space added
// or lost at the ends doesn't prevent a match. Blank text is not kept, since it would match any
// blank message.
void remember_unanswered_teams_post(std::string_view content) {
  const std::string_view text = unicode::trim_white_space(content);
  if (text.empty()) return;
  TeamsUnansweredPosts& posts = teams_unanswered_posts();
  std::lock_guard lock(posts.mutex);
  posts.texts.emplace_back(text);
  if (posts.texts.size() > kTeamsUnansweredPostMemory) posts.texts.pop_front();
}

// The id of Graph's answer to a post; none when the answer does not read or has none.
std::optional<std::string> teams_sent_message_id(std::string_view answer) {
  auto parsed = parse_json_strict(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = json_field::optional_string(*parsed, "id");
  if (!id || !*id || (*id)->empty()) return std::nullopt;
  return **id;
}

// Drops as many ids from the front as are over the limit: normally one, but a longer ledger read
// from the file is cut down in one go.
void append_teams_ledger(TeamsConfig& config, const std::string& id) {
  config.sentLedger.push_back(id);
  if (config.sentLedger.size() > kTeamsSentLedgerLimit)
    config.sentLedger.erase(config.sentLedger.begin(),
                            config.sentLedger.end() - static_cast<std::ptrdiff_t>(kTeamsSentLedgerLimit));
}

// Any one of the three is enough, so a half-filled configuration also blocks a new connect.
bool teams_is_configured(const TeamsConfig& config) {
  return config.enabled || config.selfChatId.has_value() || config.ownerUserId.has_value();
}

Result<GraphChatMember> graph_chat_member_from_json(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("invalid type: expected struct GraphChatMember"));
  GraphChatMember member;
  auto user = json_field::optional_string(value, "userId");
  if (!user) return fail(tool_error_parse("struct GraphChatMember: " + user.error().message));
  member.userId = std::move(*user);
  return member;
}

Result<GraphChat> graph_chat_from_json(const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("invalid type: expected struct GraphChat"));
  GraphChat chat;
  auto id = json_field::string(value, "id");
  if (!id) return fail(tool_error_parse("struct GraphChat: " + id.error().message));
  chat.id = std::move(*id);
  auto type = json_field::optional_string(value, "chatType");
  if (!type) return fail(tool_error_parse("struct GraphChat: " + type.error().message));
  chat.chatType = std::move(*type);
  auto members = json_field::optional_array(value, "members");
  if (!members) return fail(tool_error_parse("struct GraphChat: " + members.error().message));
  if (*members) {
    chat.members.emplace();
    for (const Json& item : **members) chat.members->push_back(ZORVIK_TRY(graph_chat_member_from_json(item)));
  }
  return chat;
}

Error teams_upstream(std::string message) { return tool_error_with_message("upstream", std::move(message)); }

std::string teams_code_and_message(const Error& error) { return error.code + " " + error.message; }

}  // namespace

std::string teams_config_text(const TeamsConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["selfChatId"] = json_or_null(config.selfChatId);
  out["ownerUserId"] = json_or_null(config.ownerUserId);
  out["bindingGeneration"] = json_or_null(config.bindingGeneration);
  out["lastSeen"] = json_or_null(config.lastSeen);
  out["sentLedger"] = OrderedJson::array();
  for (const auto& id : config.sentLedger) out["sentLedger"].push_back(id);
  out["createdAt"] = config.createdAt;
  out["updatedAt"] = config.updatedAt;
  return json_text(out, JsonStyle::pretty);
}

Result<TeamsConfig> parse_teams_config(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return fail(teams_parse_config_error(parsed.error().message));
  if (!parsed->is_object()) return fail(teams_parse_config_error("invalid type: expected struct TeamsConfig"));
  RecordReader reader(*parsed);
  TeamsConfig config;
  reader.required_flag("enabled", config.enabled);
  reader.text("selfChatId", config.selfChatId);
  reader.text("ownerUserId", config.ownerUserId);
  reader.text("bindingGeneration", config.bindingGeneration);
  reader.text("lastSeen", config.lastSeen);
  reader.required_unsigned("createdAt", config.createdAt);
  reader.required_unsigned("updatedAt", config.updatedAt);
  if (auto failure = reader.failure()) return fail(teams_parse_config_error("struct TeamsConfig: " + *failure));
  const auto ledger = parsed->find("sentLedger");
  // The ledger may be absent or null and then stays empty, but a single entry that is not a string
  // fails the whole file instead of being dropped.
  if (ledger != parsed->end() && !ledger->is_null()) {
    if (!ledger->is_array())
      return fail(
          teams_parse_config_error("struct TeamsConfig: invalid type for field `sentLedger`: expected a sequence"));
    for (const auto& id : *ledger) {
      if (!id.is_string())
        return fail(teams_parse_config_error("struct TeamsConfig: invalid type in `sentLedger`: expected a string"));
      config.sentLedger.push_back(id.get<std::string>());
    }
  }
  return config;
}

Result<std::filesystem::path> teams_config_path() { return channel_config_path("teams"); }

Result<TeamsConfig> load_teams_config() {
  auto config = ZORVIK_TRY(read_teams_config_file());
  if (!teams_needs_generation(config)) return config;
  // The empty change is enough, because update_teams_config adds the missing generation itself. It
  // reads the file again under the lock, so if another thread got there first, that generation is
  // kept and not replaced.
  return update_teams_config([](TeamsConfig&) -> Result<void> { return {}; });
}

Result<void> save_teams_config(TeamsConfig& config) {
  std::lock_guard lock(teams_config_lock());
  return save_teams_config_locked(config);
}

// Reads, changes and saves under one hold of the lock and returns what was saved. If the change
// fails, nothing is written; effects it had elsewhere, such as a cleared history, are not undone.
// An unreadable file is an error under UnreadableConfig::fail and otherwise gives way to defaults
// plus the change.
Result<TeamsConfig> update_teams_config(const TeamsConfigChange& change, UnreadableConfig unreadable) {
  std::lock_guard lock(teams_config_lock());
  auto loaded = read_teams_config_file();
  if (!loaded && unreadable == UnreadableConfig::fail) return std::unexpected(std::move(loaded.error()));
  TeamsConfig config = loaded ? std::move(*loaded) : TeamsConfig{};
  if (teams_needs_generation(config)) config.bindingGeneration = random_hex(16);
  ZORVIK_TRY(change(config));
  ZORVIK_TRY(save_teams_config_locked(config));
  return config;
}

// A failure doesn't prove that nothing was posted: the request may have got through before its
// answer was lost, and the last line can report a lease that ended after the post went in. Sending
// again on an error can therefore post twice.
Result<void> teams_send_message(std::string_view chat_id, std::string_view text, foundation::OutboundLease& lease) {
  std::string content = strip_control_markup(text);
  if (content.empty() && !text.empty()) content = std::string(kMarkupOnlyText);
  OrderedJson body = OrderedJson::object();
  body["body"] = OrderedJson::object();
  body["body"]["content"] = std::move(content);
  body["body"]["contentType"] = "text";
  // Read back from the body because content has been moved from; this is the text as sent, after
  // the markup was stripped, so it is the one to remember.
  const std::string posted = body["body"]["content"].get<std::string>();
  // Has to start before the POST and last to the end of the function: a reader that already sees
  // the message waits on this pass until its id or text is recorded.
  const TeamsSendPass pass;
  auto answer = microsoft::graph_post_json("/chats/" + std::string(chat_id) + "/messages", json_text(body), lease);
  if (!answer) {
    remember_unanswered_teams_post(posted);
    return fail(answer.error());
  }
  // The post is in the chat now: its id is recorded whatever becomes of the lease, since a post
  // of this system that the poller does not know would come back as the owner's request.
  if (auto id = teams_sent_message_id(*answer)) {
    // Memory comes first, so the id is known to is_own_teams_post even if the ledger can't be
    // saved.
    remember_own_teams_post(*id);
    auto saved = update_teams_config([&](TeamsConfig& config) -> Result<void> {
      append_teams_ledger(config, *id);
      return {};
    });
    if (!saved) diagnostic_line("teams", "send: ledger not saved (" + teams_code_and_message(saved.error()) + ")");
  } else {
    remember_unanswered_teams_post(posted);
  }
  return foundation::check_outbound_lease(lease);
}

// Waits only for sends begun before the call, so a steady flow of new ones can't hold it up. With
// next at 7 and tickets 5 and 6 open, the horizon is 7; once both close, a ticket 7 opened
// meanwhile doesn't count. It also returns when the limit passes or a stop is requested, without
// saying which.
void wait_for_open_teams_sends(std::chrono::milliseconds limit, std::stop_token stop) {
  TeamsSendGate& gate = teams_send_gate();
  std::unique_lock lock(gate.mutex);
  const std::uint64_t horizon = gate.next;
  gate.changed.wait_for(lock, stop, limit, [&] { return gate.open.empty() || *gate.open.begin() >= horizon; });
}

// Knows only ids this process still remembers; after a restart the configuration's ledger is the
// record that remains.
bool is_own_teams_post(std::string_view message_id) {
  TeamsOwnPosts& posts = teams_own_posts();
  std::lock_guard lock(posts.mutex);
  return posts.ids.contains(std::string(message_id));
}

// A match is used up: once it has been taken, the same words written later by the owner are not
// mistaken for that post. Two lost posts with equal text are stored twice and so match twice.
bool take_unanswered_teams_post(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  TeamsUnansweredPosts& posts = teams_unanswered_posts();
  std::lock_guard lock(posts.mutex);
  const auto found = std::find(posts.texts.begin(), posts.texts.end(), trimmed);
  if (found == posts.texts.end()) return false;
  posts.texts.erase(found);
  return true;
}

// The list argument is only the type name put into error texts. An answer without a value array
// gives an empty vector, not an error.
Result<std::vector<Json>> graph_list_items(std::string_view body, std::string_view list) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(tool_error_parse(parsed.error().message));
  if (!parsed->is_object()) return fail(tool_error_parse("invalid type: expected struct " + std::string(list)));
  auto value = json_field::optional_array(*parsed, "value");
  if (!value) return fail(tool_error_parse("struct " + std::string(list) + ": " + value.error().message));
  if (!*value) return std::vector<Json>{};
  return std::vector<Json>((*value)->begin(), (*value)->end());
}

Result<std::vector<GraphChat>> parse_graph_chat_list(std::string_view body) {
  std::vector<GraphChat> chats;
  const std::vector<Json> items = ZORVIK_TRY(graph_list_items(body, "GraphChatList"));
  // One chat that doesn't read fails the whole list, so the caller never picks from a partial one.
  for (const Json& item : items) chats.push_back(ZORVIK_TRY(graph_chat_from_json(item)));
  return chats;
}

// Finds the first one-to-one chat in which each member is me_id. For me_id A, the members A and A
// match, while A and B, or a member without an id, don't. Chats with no members listed are passed
// over, since only_me would stay true with nothing checked.
std::optional<std::string> select_teams_self_chat(const std::vector<GraphChat>& chats, std::string_view me_id) {
  for (const GraphChat& chat : chats) {
    if (chat.chatType != "oneOnOne" || !chat.members || chat.members->empty()) continue;
    bool only_me = true;
    for (const GraphChatMember& member : *chat.members) only_me = only_me && member.userId == me_id;
    if (only_me) return chat.id;
  }
  return std::nullopt;
}

OrderedJson teams_status_json(const TeamsStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = status.enabled;
  out["paired"] = status.paired;
  out["scopeGranted"] = status.scopeGranted;
  out["microsoftConnected"] = status.microsoftConnected;
  return out;
}

// Enabled and paired are settled from the file before a token is asked for, so without a lease or
// a token they are still reported and the other two stay false. The tokens serve only the scope
// test and are wiped before returning.
TeamsStatus compute_teams_status() {
  auto loaded = load_teams_config();
  const TeamsConfig config = loaded ? std::move(*loaded) : TeamsConfig{};
  TeamsStatus status;
  status.enabled = config.enabled;
  status.paired = config.selfChatId.has_value();
  auto lease = foundation::take_outbound_lease();
  if (!lease) return status;
  auto tokens = microsoft::microsoft_access_token(*lease);
  if (!tokens) return status;
  status.microsoftConnected = true;
  status.scopeGranted = microsoft::token_grants_teams_scope(*tokens);
  secure_wipe(tokens->access_token);
  secure_wipe(tokens->refresh_token);
  return status;
}

// Nothing is bound until the self-chat has been found, so a failure on the way leaves the channel
// unconfigured. New Microsoft tokens from the consent flow are the exception: once saved they
// stay, even when a later stage fails.
Result<TeamsStatus> connect_teams_channel(ChannelControl* control) {
  const Error configured = tool_error_new("invalid", kTeamsAlreadyConfigured);
  {
    auto loaded = load_teams_config();
    if (loaded && teams_is_configured(*loaded)) return fail(configured);
  }
  {
    auto lease = foundation::take_outbound_lease();
    if (!lease) return fail(teams_upstream(teams_code_and_message(lease.error())));
    auto tokens = microsoft::microsoft_access_token(*lease);
    if (!tokens) {
      if (tokens.error().code == microsoft::kNotConnectedCode)
        return fail(tool_error_new(
            "invalid",
            "Ask the user to complete Microsoft OAuth in Settings \xE2\x86\x92 Microsoft account. Teams rides on that "
            "connection; once it is connected, call channels.connect for teams again."));
      return fail(teams_upstream(teams_code_and_message(tokens.error())));
    }
    const bool granted = microsoft::token_grants_teams_scope(*tokens);
    secure_wipe(tokens->access_token);
    secure_wipe(tokens->refresh_token);
    if (!granted) {
      auto signed_in = microsoft::run_microsoft_oauth({"Chat.ReadWrite"});
      if (!signed_in) return fail(teams_upstream("consent flow: " + teams_code_and_message(signed_in.error())));
      // Saved, then wiped, and only then checked, so a failed save leaves no tokens in these
      // strings either.
      auto saved = microsoft::save_microsoft_tokens(*signed_in);
      secure_wipe(signed_in->access_token);
      secure_wipe(signed_in->refresh_token);
      if (!saved) return fail(teams_upstream("consent flow: " + teams_code_and_message(saved.error())));
    }
  }
  auto me_body = ZORVIK_TRY(microsoft::graph_get_json("/me?$select=id"));
  std::optional<std::string> me_id;
  {
    auto me = parse_json_strict(me_body);
    if (!me) return fail(teams_upstream("/me parse: " + me.error().message));
    if (!me->is_object()) return fail(teams_upstream("/me parse: invalid type: expected struct GraphMeId"));
    auto id = json_field::optional_string(*me, "id");
    if (!id) return fail(teams_upstream("/me parse: struct GraphMeId: " + id.error().message));
    me_id = std::move(*id);
  }
  if (!me_id) return fail(teams_upstream("/me returned no id"));
  auto chats_body = ZORVIK_TRY(microsoft::graph_get_json("/me/chats?$expand=members&$top=50"));
  auto chats = parse_graph_chat_list(chats_body);
  if (!chats) return fail(teams_upstream("/me/chats parse: " + chats.error().message));
  const auto self_chat = select_teams_self_chat(*chats, *me_id);
  if (!self_chat)
    return fail(tool_error_new(
        "invalid",
        "Couldn't find your Teams self-chat. Ask the user to open Microsoft Teams, search for their own name, and send "
        "themselves any message (it becomes the notes-to-self chat), then call channels.connect for teams again."));
  ZORVIK_TRY(update_teams_config([&](TeamsConfig& config) -> Result<void> {
    // Another setup may have bound the channel while this one asked Graph.
    if (teams_is_configured(config)) return fail(configured);
    forget_teams_history(config.selfChatId);
    config.enabled = true;
    config.selfChatId = *self_chat;
    config.ownerUserId = *me_id;
    // Each binding gets a new generation, so a grant made under an earlier one doesn't match it.
    config.bindingGeneration = random_hex(16);
    config.lastSeen = rfc3339_seconds_from_unix(unix_now_secs());
    return {};
  }));
  start_channel(control, "teams");
  return compute_teams_status();
}

// Clears the history while the chat id that names it is still there. lastSeen and the ledger stay;
// with the flag, chat and owner all unset, teams_is_configured lets a new connect through.
Result<void> teams_disable() {
  ZORVIK_TRY(update_teams_config([](TeamsConfig& config) -> Result<void> {
    forget_teams_history(config.selfChatId);
    config.enabled = false;
    config.selfChatId.reset();
    config.ownerUserId.reset();
    config.bindingGeneration.reset();
    return {};
  }));
  return {};
}

// The history key joins the channel name and the chat id: chat 19:abc has the key teams:19:abc.
// With no chat recorded there is nothing to clear.
void forget_teams_history(const std::optional<std::string>& chat_id) {
  if (chat_id) channel_history_clear("teams:" + *chat_id);
}

}  // namespace zorvik::channels
