// The back end's record of the overlay's turns, which a page loaded again shows: what it keeps of
// a call, how a reply's ending reaches it and the page alike, and its bound.
#include "desktop/overlay_conversation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zorvik::test {
namespace {

using desktop::OverlayConversation;

// Stands in for the page's end of a call: it keeps every answer that gets through, in order, with
// an "ok " or "error " prefix so that one list shows both which ending came and its exact JSON
// text.
struct SeenReply final : app::CommandReply {
  std::vector<std::string> answers;
  void resolve(std::string value_json) override { answers.push_back("ok " + value_json); }
  void reject(std::string error_json) override { answers.push_back("error " + error_json); }
};

// Stands in for the application and records each emitted event as a name and payload pair, in
// order. It finds no window and drops listeners, so the events list is the one trace a broadcast
// leaves here.
struct EmittingShell final : foundation::AppShell {
  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<foundation::AppWindow> find_window(std::string_view) override { return nullptr; }
  Result<void> emit(std::string_view name, std::string payload_json) override {
    events.emplace_back(std::string(name), std::move(payload_json));
    return {};
  }
  void listen(std::string, foundation::EventListener) override {}
};

// Builds a call as `observe` takes it. Calls built with the same `seen` and `shell` share one
// recorder, so the test can check the answers and events of several calls as a single sequence.
app::CommandCall observed_call(std::string name, std::string window, Json args, std::shared_ptr<SeenReply> seen,
                               std::shared_ptr<EmittingShell> shell) {
  app::CommandCall call;
  call.name = std::move(name);
  call.window_label = std::move(window);
  call.args = std::move(args);
  call.reply = std::move(seen);
  call.app = std::move(shell);
  return call;
}

TEST(OverlayConversation, TurnsAreRecordedWithTheirEndingsWhichThePageStillGetsAndThePagesHear) {
  auto conversation = std::make_shared<OverlayConversation>();
  auto shell = std::make_shared<EmittingShell>();
  auto seen = std::make_shared<SeenReply>();

  auto owner = observed_call("agent_send_turn", "overlay",
                             Json{{"prompt", "What time is it?"}, {"turnId", "t1"}, {"chatId", "c1"}}, seen, shell);
  // `observe` takes the call by reference and may put another reply in its place, so the endings
  // below go through `owner.reply` and not through `seen`.
  conversation->observe(owner);
  auto outside =
      observed_call("agent_send_external_turn", "overlay",
                    Json{{"prompt", "from outside"}, {"source", "local_ipc"}, {"turnId", "t2"}}, seen, shell);
  conversation->observe(outside);
  auto running = observed_call("agent_send_turn", "overlay", Json{{"prompt", "slow"}, {"turnId", "t3"}}, seen, shell);
  conversation->observe(running);
  // Not turns of the overlay: passed through untouched.
  auto wizard = observed_call("agent_send_turn", "wizard", Json{{"prompt", "x"}, {"turnId", "w"}}, seen, shell);
  conversation->observe(wizard);
  auto other = observed_call("input_halt_status", "overlay", Json::object(), seen, shell);
  conversation->observe(other);
  // The same pointer as before shows that no reply was put in between for a call from another
  // window or with another command name.
  EXPECT_EQ(wizard.reply, seen);
  EXPECT_EQ(other.reply, seen);

  owner.reply->resolve(R"({"text":"Noon.","evidence":[],"steps":[{"tool":"time.now","status":"completed"}]})");
  outside.reply->reject(R"({"code":"request_ingress_untrusted","message":"no"})");
  owner.reply->reject(R"("late")");  // a second answer changes nothing

  // The page gets the JSON text unchanged, with the `evidence` that the record leaves out, and
  // "late" is missing because the turn had already ended.
  EXPECT_EQ(seen->answers,
            (std::vector<std::string>{
                R"(ok {"text":"Noon.","evidence":[],"steps":[{"tool":"time.now","status":"completed"}]})",
                R"(error {"code":"request_ingress_untrusted","message":"no"})"}));
  // Turns stand in the order they were observed, not the order they ended. A field the call or the
  // ending did not give is absent rather than null: t2 has no `chatId`, and t3 has neither `text`
  // nor `error`.
  const Json expected_turns =
      Json::array({{{"turnId", "t1"},
                    {"kind", "owner"},
                    {"prompt", "What time is it?"},
                    {"state", "answered"},
                    {"chatId", "c1"},
                    {"text", "Noon."},
                    {"steps", Json::array({{{"tool", "time.now"}, {"status", "completed"}}})}},
                   {{"turnId", "t2"},
                    {"kind", "external"},
                    {"prompt", "from outside"},
                    {"state", "failed"},
                    {"source", "local_ipc"},
                    {"error", {{"code", "request_ingress_untrusted"}, {"message", "no"}}}},
                   {{"turnId", "t3"}, {"kind", "owner"}, {"prompt", "slow"}, {"state", "running"}}});
  EXPECT_EQ(conversation->snapshot(), (Json{{"turns", expected_turns}}));
  // One event for each of the two endings: the still running t3 and the late answer add none.
  // Stopping here on a wrong count keeps the indexing below in range.
  ASSERT_EQ(shell->events.size(), 2u);
  EXPECT_EQ(shell->events[0].first, desktop::kConversationEvent);
  // An event carries just the turn that ended, in the same form as in the snapshot, not the whole
  // list.
  EXPECT_EQ(Json::parse(shell->events[0].second), (Json{{"turns", Json::array({expected_turns[0]})}}));

  // A reply let go unanswered ends its turn as failed, as the page is told.
  running.reply.reset();
  EXPECT_EQ(conversation->snapshot()["turns"][2]["state"], "failed");
  EXPECT_EQ(seen->answers.size(), 2u);  // the fake page reply has no answer of its own to send
}

TEST(OverlayConversation, KeepsOnlyTheNewestTurns) {
  OverlayConversation conversation;
  // Five turns past the bound push out t0 to t4, so the oldest one left is t5.
  for (std::size_t i = 0; i < OverlayConversation::kMaxTurns + 5; ++i)
    conversation.begin("t" + std::to_string(i), "owner", "", "p");
  const Json turns = conversation.snapshot()["turns"];
  ASSERT_EQ(turns.size(), OverlayConversation::kMaxTurns);
  EXPECT_EQ(turns[0]["turnId"], "t5");
  // Ending a turn that has already been dropped gives an empty result.
  EXPECT_FALSE(conversation.end("t0", true, Json::object()).has_value());
}

}  // namespace
}  // namespace zorvik::test
