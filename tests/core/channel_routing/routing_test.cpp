// The owner's remote message routed: the greeting shortcut, the classifier through the real
// chat-completions client against the scripted model proxy, the background-work block, the
// answering turn (a stand-in, then the real session engine) and the exchange kept in the history.
#include "core/channel_routing/routing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "core/channels/history.h"
#include "core/channels/telegram.h"
#include "core/engine/whole_turn_home.h"
#include "core/jobs/job_store.h"
#include "support/program_tools.h"

namespace zorvik::channel_routing {
namespace {

using jobs::JobClassification;

// Doubles as the session id in the turns and, hashed with SHA-256, as the name of the history
// file. Its chat number is the ownerChatId that the last test puts in the Telegram config.
const std::string kKey = "telegram:4242";

class ChannelRouting : public engine::test::WholeTurnHome {
 protected:
  zorvik::test::ScopedEnv chat_route{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  std::vector<engine::AgentSessionTurn> turns;
  // Read anew on each turn, so a test can change it between two calls of route(). Setting an error
  // makes the next turn fail.
  Result<std::string> answer = std::string("It is noon.");

  // The returned function captures the fixture itself, so it must not outlive the test. It records
  // the turn before it looks at the answer, and gives back the session id it was handed.
  agent::SessionTurnRunner runner() {
    return [this](engine::AgentSessionTurn turn) -> Result<engine::TurnResult> {
      turns.push_back(turn);
      if (!answer) return fail(answer.error());
      engine::TurnResult result;
      result.text = *answer;
      result.session_id = turn.session_id;
      result.terminal_state = "completed";
      return result;
    };
  }
  // Sends each message from the same paired owner in the same conversation, so successive calls
  // within a test build on one history.
  RouteOutcome route(const std::string& text) {
    return route_inbound_message(
        {text, kKey, "telegram:9001", "pairing-generation-1", authority::RequestIngress::paired_telegram}, runner());
  }
  // Builds a complete classifier answer in which only the classification varies. The word is
  // pasted in without JSON escaping, so it must hold no quotes or backslashes.
  static std::string verdict(std::string_view classification) {
    return std::string(R"({"classification":")") + std::string(classification) +
           R"(","goal_summary":"x","goal_kind":"mutate_state","confidence":0.7,"rationale":"r"})";
  }
  // Recognises classifier requests by their system prompt, which keeps other model requests
  // through the same proxy out of the count.
  std::size_t classifier_calls() const {
    std::size_t n = 0;
    for (const auto& request : proxy.model_requests())
      if (request.system == classifier_prompt()) ++n;
    return n;
  }
  // Stores a job in the default store under a chosen time. The ASSERTs leave only this helper when
  // they fail, not the calling test, which would go on with the job absent.
  void add_job(jobs::JobStatus status, const std::string& goal, std::optional<std::string> progress = std::nullopt,
               std::uint64_t updated = 0) {
    auto store = jobs::open_default();
    ASSERT_TRUE(store);
    // Pins the store's clock to the same time the job is created with, so the order of jobs
    // depends on the argument and not on how fast the test runs.
    store->now = [updated] { return updated; };
    auto created = jobs::job_store_create(
        *store, jobs::job_new(goal, JobClassification::multi_step_job, jobs::JobOrigin::telegram, updated));
    ASSERT_TRUE(created) << created.error().message;
    // Status and progress are not arguments of job_new, so they are set on the created job and
    // written by a second save.
    created->status = status;
    created->progress = std::move(progress);
    ASSERT_TRUE(jobs::job_store_save(*store, *created));
  }
};

TEST(ChannelRoutingClassifier, TheShortcutTakesOnlyBareGreetingsOfAtMost24Bytes) {
  // The first word must match whole and bare: "hi!" and "hiya" fail though both begin with "hi".
  // Case and doubled spaces do not matter. The "nice" rows probe the limit again: 5 bytes plus 19
  // is 24 and passes, plus 20 is 25 and does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HI", true},
      {"OK", true},
      {"thank you so much", true},
      {"hey there", true},
      {"hi!", false},
      {"okay,", false},
      {"hiya", false},
      {"hi  there", true},
      {"hello my dear old friend", true},
      {"hello my dear old friends", false},  // 24 bytes, 25 bytes
      {"nice " + std::string(19, 'x'), true},
      {"nice " + std::string(20, 'x'), false},
  };
  for (const auto& [text, shortcut] : cases) {
    SCOPED_TRACE(text);
    const auto verdict = small_talk_shortcut(text);
    // Must be an ASSERT: if a verdict were missing where one is expected, the checks below would
    // dereference an empty optional.
    ASSERT_EQ(verdict.has_value(), shortcut);
    if (shortcut) {
      EXPECT_EQ(verdict->classification, JobClassification::quick_reply);
      EXPECT_EQ(verdict->goal_summary, text);
      EXPECT_FLOAT_EQ(verdict->confidence, 0.95F);
      EXPECT_EQ(verdict->rationale, "greeting");
      EXPECT_TRUE(verdict->shortcut);
    }
  }
}

TEST(ChannelRoutingClassifier, AnswersAreReadFencedOrPlainAndOnlyExactWordsCount) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<JobClassification> classification;
  };
  const std::string plain = R"({"classification":"quick_reply"})";
  // A closing fence is stripped only once an opening one has been found, and then repeated ones go
  // too. That is why the doubled fence reads well while plain JSON with a trailing fence is
  // rejected. Both "single_step" and the longer "multi_step_job" spellings are accepted words, but
  // a capital letter is enough to refuse one.
  const std::vector<Case> cases = {
      {"plain", plain, JobClassification::quick_reply},
      {"fenced json", "```json\n" + plain + "\n```", JobClassification::quick_reply},
      {"fenced bare, two closing fences", "  ```" + plain + "``````  ", JobClassification::quick_reply},
      {"a closing fence alone is not removed", plain + "```", std::nullopt},
      {"single_step", R"({"classification":"single_step"})", JobClassification::single_step_job},
      {"multi_step_job", R"({"classification":"multi_step_job"})", JobClassification::multi_step_job},
      {"another case", R"({"classification":"Quick_reply"})", std::nullopt},
      {"not a string", R"({"classification":1})", std::nullopt},
      {"missing", R"({"goal_kind":"mutate_state"})", std::nullopt},
      {"an array", R"(["quick_reply"])", std::nullopt},
      {"not JSON", "quick_reply", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_classifier_answer(c.answer);
    ASSERT_EQ(read.has_value(), c.classification.has_value());
    if (read) {
      EXPECT_EQ(read->classification, *c.classification);
    }
  }
  // The other members are read leniently.
  auto lenient = read_classifier_answer(R"({"classification":"quick_reply","goal_kind":"reactive_watch"})");
  ASSERT_TRUE(lenient);
  // A missing confidence becomes 0.5, whereas one out of range is clamped: the 7 below reads as
  // 1.0. An unknown goal kind falls back to produce_artifact and a rationale that is not a string
  // to an empty one, without rejecting the answer.
  EXPECT_FLOAT_EQ(lenient->confidence, 0.5F);
  EXPECT_EQ(lenient->goal_kind, jobs::GoalKind::reactive_watch);
  auto clamped =
      read_classifier_answer(R"({"classification":"quick_reply","confidence":7,"goal_kind":"x","rationale":3})");
  ASSERT_TRUE(clamped);
  EXPECT_FLOAT_EQ(clamped->confidence, 1.0F);
  EXPECT_EQ(clamped->goal_kind, jobs::GoalKind::produce_artifact);
  EXPECT_EQ(clamped->rationale, "");
}

// A key that cannot serve as it stands is replaced by a prefix and the first 32 hex digits of the
// SHA-256 of the whole key, prefix included. The Teams key keeps its channel name in front; the
// key without a colon gets "channel:" instead.
TEST(ChannelRoutingSession, IsTheKeyUnlessTheKeyCannotNameASession) {
  EXPECT_EQ(routing_session_id("telegram:4242"), "telegram:4242");
  EXPECT_EQ(routing_session_id("slack:D0123"), "slack:D0123");
  const std::string teams = "teams:19:ada-self_notes@unq.gbl.spaces";
  EXPECT_EQ(routing_session_id(teams), "teams:" + sha256_hex_text(teams).substr(0, 32));
  EXPECT_EQ(routing_session_id("/../x@y"), "channel:" + sha256_hex_text("/../x@y").substr(0, 32));
}

// Pins the opening, the rule for unsure cases with the start of the goal kinds, and the closing
// JSON shape. Wording between these pieces can change without failing here.
TEST(ChannelRoutingClassifier, ThePromptEndsWithTheJsonShape) {
  const std::string& p = classifier_prompt();
  EXPECT_TRUE(
      p.starts_with("You route user messages into one of three buckets for a goal-completion AI agent.\n\n"
                    "Buckets:\n- \"quick_reply\": casual chat, 1-step lookups, single tool calls. Examples: "
                    "\"what time is it\", \"summarize this paragraph\", \"what's the weather in Boston\".\n"));
  EXPECT_NE(
      p.find("\n\nIf unsure between two buckets, pick the higher one (quick < single < multi). Bias toward "
             "multi_step_job when the user mentions multiple targets (\"emails\", \"tabs\", \"files\"), or when "
             "\"research\", \"plan\", \"draft\", \"triage\", \"organize\", \"investigate\", \"review\" appear.\n\n"
             "Goal kinds:\n- \"produce_artifact\": result is a file/document/report/draft.\n"),
      std::string::npos);
  EXPECT_TRUE(
      p.ends_with("Return STRICTLY this JSON shape (no extra fields, no markdown):\n{\n"
                  "  \"classification\": \"quick_reply\" | \"single_step_job\" | \"multi_step_job\",\n"
                  "  \"goal_summary\": \"<one short sentence restating the user's goal>\",\n"
                  "  \"goal_kind\": \"produce_artifact\" | \"mutate_state\" | \"bounded_enumeration\" | "
                  "\"open_ended_exploration\" | \"reactive_watch\",\n"
                  "  \"confidence\": 0.0 .. 1.0,\n  \"rationale\": \"<<=120 chars>\"\n}"));
}

TEST_F(ChannelRouting, AGreetingIsAnsweredByATurnWithoutTheClassifierAndRemembered) {
  // The spaces around the text are trimmed before anything else sees it, but its case is kept: the
  // prompt, the message hash and the history below all hold "HI".
  const RouteOutcome out = route("  HI  ");
  ASSERT_EQ(out.kind, RouteOutcome::Kind::replied);
  EXPECT_EQ(out.reply, "It is noon.");
  EXPECT_EQ(classifier_calls(), 0u);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].prompt, "HI");
  EXPECT_EQ(turns[0].session_id, kKey);
  EXPECT_EQ(turns[0].provenance.owner_principal_claim, "telegram:9001");
  EXPECT_EQ(turns[0].provenance.binding_generation, "pairing-generation-1");
  EXPECT_EQ(turns[0].provenance.ingress, authority::RequestIngress::paired_telegram);
  EXPECT_EQ(turns[0].provenance.source_message_sha256, sha256_hex_text("HI"));
  const auto history = channels::channel_history_load(kKey);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].text, "HI");
  EXPECT_EQ(history[1].text, "It is noon.");

  // The next message sees that exchange.
  answer = std::string("  \n ");
  // An answer of nothing but whitespace is replaced by kEmptyAnswer, and the replacement is also
  // what the history keeps.
  const RouteOutcome blank = route("thank you so much");
  EXPECT_EQ(blank.reply, kEmptyAnswer);
  // With an earlier exchange stored, the prompt wraps the new message in that context. The first
  // prompt above was the bare text because the history was still empty.
  EXPECT_EQ(turns[1].prompt,
            "Recent conversation context (most recent last):\n===\nUSER: HI\n\nASSISTANT: It is noon.\n===\n\n"
            "USER's new message:\nthank you so much");
  EXPECT_EQ(channels::channel_history_load(kKey).back().text, kEmptyAnswer);

  answer = fail(tool_error_new("turn_failed", "the model went away"));
  // A failed turn still yields a reply, made of the error's code and message. The exchange is
  // recorded like the others, hence six entries below: three messages with two entries each.
  EXPECT_EQ(route("ok").reply, "\u2717 I couldn't answer that: turn_failed: the model went away");
  EXPECT_EQ(channels::channel_history_load(kKey).size(), 6u);
}

TEST_F(ChannelRouting, TheClassifierDecidesLargerMessages) {
  proxy.script({{verdict("single_step")},
                {"```json\n" + verdict("multi_step_job") + "\n```"},
                {verdict("Quick_reply")},
                {verdict("quick_reply")}});
  EXPECT_EQ(route("rename foo.txt to bar.txt please").classification, JobClassification::single_step_job);
  EXPECT_EQ(route("research the top BI vendors for me").classification, JobClassification::multi_step_job);
  // The third scripted verdict says "Quick_reply", which is not an exact word. An unreadable
  // verdict becomes a multi-step job rather than a quick reply.
  const RouteOutcome odd = route("what is the weather like there?");
  EXPECT_EQ(odd.kind, RouteOutcome::Kind::needs_job);
  EXPECT_EQ(odd.classification, JobClassification::multi_step_job);
  EXPECT_TRUE(turns.empty());
  EXPECT_TRUE(channels::channel_history_load(kKey).empty());  // jobs leave no trace here

  const RouteOutcome quick = route("hi! what time is it where you are?");
  EXPECT_EQ(quick.kind, RouteOutcome::Kind::replied);
  // An ASSERT because the requests are indexed next. Four calls for four messages also shows that
  // "hi! what time is it where you are?" did not take the shortcut.
  ASSERT_EQ(classifier_calls(), 4u);
  const auto requests = proxy.model_requests();
  EXPECT_EQ(requests[0].role, "mirel");
  EXPECT_EQ(requests[0].user, "rename foo.txt to bar.txt please");

  // A failing classifier, and a blank text: a multi-step job, nothing recorded.
  const RouteOutcome failing = route("summarize the meeting notes");  // the script is empty: HTTP 400
  EXPECT_EQ(failing.classification, JobClassification::multi_step_job);
  EXPECT_EQ(route(" \n\t").classification, JobClassification::multi_step_job);
  // These two entries come from the quick reply above; the failing and the blank message added
  // none.
  EXPECT_EQ(channels::channel_history_load(kKey).size(), 2u);
}

TEST_F(ChannelRouting, WithoutAccountCredentialsEveryMessageIsAMultiStepJob) {
  ASSERT_TRUE(foundation::delete_account_credential());
  // "hi" would normally take the shortcut, so this shows that missing credentials are decided
  // before it. The proxy sees no request and no turn is run.
  const RouteOutcome out = route("hi");
  EXPECT_EQ(out.kind, RouteOutcome::Kind::needs_job);
  EXPECT_EQ(out.classification, JobClassification::multi_step_job);
  EXPECT_TRUE(proxy.model_requests().empty());
  EXPECT_TRUE(turns.empty());
}

TEST_F(ChannelRouting, RunningJobsAreListedFiveAtMostNewestFirst) {
  EXPECT_EQ(background_work_block(), "");
  // These three statuses must stay out of the block altogether. If they were merely cut off by the
  // limit, the last line would count five more instead of two.
  add_job(jobs::JobStatus::waiting_user, "waits", std::nullopt, 100);
  add_job(jobs::JobStatus::paused, "paused", std::nullopt, 100);
  add_job(jobs::JobStatus::done, "done", std::nullopt, 100);
  // Goals 0 to 6 cycle through running, pending and planning, with times 1000 to 1006. Newest
  // first, goals 6, 5, 4, 3 and 2 are listed, and goals 1 and 0 make up the "2 more".
  for (int i = 0; i < 7; ++i)
    add_job(i % 3 == 0   ? jobs::JobStatus::running
            : i % 3 == 1 ? jobs::JobStatus::pending
                         : jobs::JobStatus::planning,
            "goal " + std::to_string(i), i == 6 ? std::optional<std::string>("  half way  ") : std::nullopt,
            1000 + static_cast<std::uint64_t>(i));
  const std::string block = background_work_block();
  ASSERT_TRUE(block.starts_with(kBackgroundHeader)) << block;
  const std::string lines = block.substr(kBackgroundHeader.size());
  std::vector<std::string> split;
  // Splits on newlines and keeps the last piece, which has no newline after it: there end is npos
  // and substr takes the rest of the string.
  for (std::size_t start = 0;;) {
    const std::size_t end = lines.find('\n', start);
    split.push_back(lines.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Five jobs and the closing count. This holds only while kBackgroundHeader includes its own
  // trailing newline; otherwise an empty first piece would make it seven.
  ASSERT_EQ(split.size(), 6u) << block;
  // The stored progress was "  half way  ", so it is trimmed for the list. Jobs without progress
  // get a fixed phrase in its place.
  EXPECT_TRUE(split[0].ends_with(" (running): goal 6 \u2014 half way")) << split[0];
  EXPECT_TRUE(split[1].ends_with(" (planning): goal 5 \u2014 no progress recorded yet")) << split[1];
  EXPECT_TRUE(split[4].ends_with(" (planning): goal 2 \u2014 no progress recorded yet")) << split[4];
  EXPECT_EQ(split[5], "- \u2026and 2 more");
  EXPECT_EQ(block.find("waits"), std::string::npos);
  EXPECT_EQ(block.find("paused"), std::string::npos);

  // The quick reply's body carries the block before the message.
  route("hello");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].prompt, block + "\n\nhello");
}

// The real session engine answers through the proxy under the paired owner's authority.
TEST_F(ChannelRouting, TheSessionEngineAnswersAndTheHistoryHoldsBothTurns) {
  // The owner's user id and binding generation here match the "telegram:9001" and
  // "pairing-generation-1" that the message below carries. Keep both sides in step when changing
  // either.
  channels::TelegramConfig config;
  config.botUsername = "ownerbot";
  config.ownerChatId = 4242;
  config.ownerUserId = 9001;
  config.bindingGeneration = "pairing-generation-1";
  config.enabled = true;
  ASSERT_TRUE(channels::save_telegram_config(config));
  // One whole turn takes three model answers: a plan without tools, the decision to respond, and
  // the text. A classifier call would have taken the first of them, so the greeting has to go by
  // the shortcut.
  proxy.script({{engine::test::kPlanWithoutTools}, {engine::test::kRespond}, {engine::test::answer("Hello Ana!")}});
  const RouteOutcome out = route_inbound_message(
      {"hi", kKey, "telegram:9001", "pairing-generation-1", authority::RequestIngress::paired_telegram},
      agent::session_engine_runner(zorvik::test::program_broker()));
  ASSERT_EQ(out.kind, RouteOutcome::Kind::replied);
  EXPECT_EQ(out.reply, "Hello Ana!");
  EXPECT_EQ(classifier_calls(), 0u);
  const auto history = channels::channel_history_load(kKey);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].role + ": " + history[0].text, "USER: hi");
  EXPECT_EQ(history[1].role + ": " + history[1].text, "ASSISTANT: Hello Ana!");
  // The file is named after the hash of the key, so the colon in the key never reaches the file
  // system.
  EXPECT_TRUE(std::filesystem::exists(data() / "channel-history" / (sha256_hex_text(kKey) + ".json")));
}

}  // namespace
}  // namespace zorvik::channel_routing
