/*
 * Records the overlay's turns as their commands pass through. observe recognises a turn command,
 * begin stores it as running, and the call's reply is wrapped in a RecordingReply. That wrapper
 * forwards the first answer to the page, then passes the ending to end and emits the record it
 * returns, in the shape snapshot uses. One mutex guards the turns and the counter for unnamed
 * ones.
 */
#include "desktop/overlay_conversation.h"

#include <atomic>
#include <utility>

namespace zorvik::desktop {

namespace {

// The reply of one recorded turn: the page gets its answer as before, and the record gets the
// turn's ending, which every page then hears.
class RecordingReply final : public app::CommandReply {
 public:
  RecordingReply(std::shared_ptr<app::CommandReply> inner, std::weak_ptr<OverlayConversation> conversation,
                 std::weak_ptr<foundation::AppShell> shell, std::string turn_id)
      : inner_(std::move(inner)),
        conversation_(std::move(conversation)),
        shell_(std::move(shell)),
        turn_id_(std::move(turn_id)) {}
  ~RecordingReply() override {
    // A reply dropped unanswered is recorded as failed; otherwise its turn would stay "running".
    if (!answered_.exchange(true)) record(false, Json("the command ended without an answer"));
  }
  void resolve(std::string value_json) override {
    // The atomic exchange lets the first ending win: a later resolve, reject or destruction does
    // nothing.
    if (answered_.exchange(true)) return;
    // Parsed before the string is moved to the page's reply. Text that is not valid JSON is
    // recorded as null, which end turns into an empty answer.
    auto value = parse_json_strict(value_json);
    if (inner_) inner_->resolve(std::move(value_json));
    record(true, value ? *value : Json());
  }
  void reject(std::string error_json) override {
    if (answered_.exchange(true)) return;
    auto error = parse_json_strict(error_json);
    if (inner_) inner_->reject(error_json);
    // An error that is not JSON is kept as a plain string, so its words are not lost.
    record(false, error ? *error : Json(error_json));
  }

 private:
  void record(bool ok, const Json& value) {
    auto conversation = conversation_.lock();
    if (!conversation) return;
    // end returns a copy and releases the mutex, so the event is emitted without holding it.
    auto turn = conversation->end(turn_id_, ok, value);
    if (!turn) return;
    if (auto shell = shell_.lock())
      (void)shell->emit(kConversationEvent, json_text(Json{{"turns", Json::array({*turn})}}));
  }

  std::shared_ptr<app::CommandReply> inner_;
  std::weak_ptr<OverlayConversation> conversation_;
  std::weak_ptr<foundation::AppShell> shell_;
  std::string turn_id_;
  std::atomic<bool> answered_{false};
};

std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void OverlayConversation::observe(app::CommandCall& call) {
  if (call.window_label != "overlay" || !call.args.is_object()) return;
  std::string kind;
  if (call.name == "agent_send_turn")
    kind = "owner";
  else if (call.name == "agent_send_external_turn")
    kind = "external";
  else
    return;
  auto prompt = call.args.find("prompt");
  if (prompt == call.args.end() || !prompt->is_string()) return;  // refused by the command itself
  std::string turn_id = string_arg(call.args, "turnId");
  if (turn_id.empty()) {
    // Scoped to the counter, because begin locks the same non-recursive mutex. The first two turns
    // without an id become "unnamed-1" and "unnamed-2".
    std::lock_guard lock(mutex_);
    turn_id = "unnamed-" + std::to_string(++unnamed_);
  }
  // Stored before the reply is wrapped, so the turn exists before any ending can look for it.
  begin(turn_id, kind, kind == "external" ? string_arg(call.args, "source") : std::string(), prompt->get<std::string>(),
        string_arg(call.args, "chatId"));
  call.reply = std::make_shared<RecordingReply>(std::move(call.reply), weak_from_this(), call.app, turn_id);
}

void OverlayConversation::begin(const std::string& turn_id, const std::string& kind, const std::string& source,
                                const std::string& prompt, const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  // Ids are not checked for duplicates. The 151st turn pushes out the oldest, even one still
  // running, whose ending then finds nothing.
  turns_.push_back(Turn{turn_id, kind, source, prompt, chat_id});
  while (turns_.size() > kMaxTurns) turns_.pop_front();
}

std::optional<Json> OverlayConversation::end(const std::string& turn_id, bool ok, const Json& value) {
  std::lock_guard lock(mutex_);
  // The newest turn of that id: a page may reuse an id after it was replaced.
  for (auto it = turns_.rbegin(); it != turns_.rend(); ++it) {
    // Ended turns are passed over: with "a" answered and a later "a" running, only the later one
    // is changed.
    if (it->turn_id != turn_id || it->state != "running") continue;
    if (ok) {
      it->state = "answered";
      // end() stands for "absent" when the value is not an object. A missing or non-string text
      // becomes "", and an empty steps array is left out of the record.
      auto text = value.is_object() ? value.find("text") : value.end();
      it->outcome = text != value.end() && text->is_string() ? *text : Json("");
      auto steps = value.is_object() ? value.find("steps") : value.end();
      if (steps != value.end() && steps->is_array() && !steps->empty()) it->steps = *steps;
    } else {
      it->state = "failed";
      it->outcome = value;
    }
    return turn_json(*it);
  }
  return std::nullopt;
}

Json OverlayConversation::snapshot() const {
  std::lock_guard lock(mutex_);
  Json turns = Json::array();
  for (const auto& turn : turns_) turns.push_back(turn_json(turn));
  return Json{{"turns", std::move(turns)}};
}

// Takes no lock itself: both callers hold the mutex. `outcome` is sent as "text" or "error"
// depending on the state, and not at all while the turn runs.
Json OverlayConversation::turn_json(const Turn& turn) {
  Json out{{"turnId", turn.turn_id}, {"kind", turn.kind}, {"prompt", turn.prompt}, {"state", turn.state}};
  if (!turn.source.empty()) out["source"] = turn.source;
  if (!turn.chat_id.empty()) out["chatId"] = turn.chat_id;
  if (turn.state == "answered") out["text"] = turn.outcome;
  if (turn.state == "answered" && turn.steps.is_array()) out["steps"] = turn.steps;
  if (turn.state == "failed") out["error"] = turn.outcome;
  return out;
}

}  // namespace zorvik::desktop
