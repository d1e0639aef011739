// The channel runtime's own rules, against a row of scripted hooks: which messages reach the gate,
// when the read position is saved, what a failed fetch or a failed message does, and the task's
// lifecycle (one task a row, its start refused while unconfigured, its stop within a limit).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/authority/mandate_home.h"
#include "core/channel_routing/runtime.h"

namespace zorvik::channel_routing {
namespace {

using namespace std::chrono_literals;
using channels::ChannelBatch;
using channels::ChannelGate;
using channels::ChannelMessage;
using channels::ChannelSpec;
using End = ChannelGate::End;

// A row whose fetches answer the scripted batches in turn (then an empty batch waiting `idle`),
// and which records its gates, its saves and its failures.
struct ScriptedRow {
  struct Item {
    std::string id;
    std::string cursor;
    std::optional<End> end;  // none: the gate fails
    std::string stranger;    // a stranger's message, dropped with its drop
    bool greets = false;     // the gate answers the stranger when the limiter lets it
  };
  std::mutex mutex;
  std::deque<Result<std::vector<Item>>> batches;
  std::chrono::milliseconds idle = 10ms;
  Result<bool> configured = true;
  std::vector<std::string> gated;
  std::vector<std::string> saved;
  std::vector<std::string> failed_messages;
  std::vector<std::string> failed_fetches;
  std::vector<bool> greeted;
  std::atomic<int> fetches{0};
  std::atomic<int> starts{0};
  std::optional<std::chrono::milliseconds> failure_wait = 1ms;

  ChannelSpec spec(std::size_t kept = 8) {
    ChannelSpec row;
    row.name = "scripted";
    row.drop_summary_kind = "scripted.dropped_summary";
    row.texts.service = "Scripted";
    row.handled_kept = kept;
    row.configured = [this] { return configured; };
    row.on_start = [this] { ++starts; };
    row.fetch = [this](std::stop_token) -> Result<ChannelBatch> {
      ++fetches;
      std::lock_guard lock(mutex);
      if (batches.empty()) return ChannelBatch{{}, idle, false};
      auto next = std::move(batches.front());
      batches.pop_front();
      if (!next) return fail(next.error());
      ChannelBatch batch;
      for (const Item& item : *next) {
        batch.messages.push_back(ChannelMessage{
            item.id, item.cursor.empty() ? std::nullopt : std::optional(item.cursor),
            [this, item](channels::ChannelDropLimiter& limiter) -> Result<ChannelGate> {
              std::lock_guard held(mutex);
              gated.push_back(item.cursor);
              if (!item.end) return fail(tool_error_io_text("refused"));
              if (item.greets) greeted.push_back(limiter.admit(item.stranger, "greeting").write);
              ChannelGate gate{*item.end, std::nullopt, std::nullopt};
              if (!item.stranger.empty() && !item.greets)
                gate.drop = channels::ChannelDrop{item.stranger, "scripted.dropped_stranger",
                                                  "dropping a message from " + item.stranger,
                                                  "Dropped a stranger's message", Json{{"from", item.stranger}}};
              return gate;
            }});
      }
      return batch;
    };
    row.failed = [this](const Error& error) {
      std::lock_guard lock(mutex);
      failed_fetches.push_back(error.message);
      return failure_wait;
    };
    row.save_cursor = [this](const std::string& cursor) {
      std::lock_guard lock(mutex);
      saved.push_back(cursor);
    };
    row.message_failed = [this](const ChannelMessage& message, const Error& error) {
      std::lock_guard lock(mutex);
      failed_messages.push_back(message.id + ": " + error.message);
    };
    return row;
  }
  void script(Result<std::vector<Item>> batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  }
};

TEST(ChannelRuntimeBatches, APositionIsSavedAfterEachCarriedMessageAndOnceForTheDropsAfterIt) {
  ScriptedRow row;
  ChannelRuntime runtime({row.spec()});
  ChannelLoop loop = *runtime.loop("scripted");
  row.script(std::vector<ScriptedRow::Item>{{"1", "c1", End::dropped},
                                            {"2", "c2", End::dropped},
                                            {"3", "c3", End::carried},
                                            {"4", "c4", std::nullopt},
                                            {"5", "c5", End::dropped},
                                            {"", "", End::dropped},
                                            {"6", "c6", End::dropped}});
  EXPECT_EQ(loop.cycle(), 0ms);
  EXPECT_EQ(row.gated, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "", "c6"}));
  // The drops before a carried message ride on its save; a failed one counts as carried.
  EXPECT_EQ(row.saved, (std::vector<std::string>{"c3", "c4", "c6"}));
  EXPECT_EQ(row.failed_messages, std::vector<std::string>{"4: refused"});

  // The same messages again (their position not saved, say): none reaches the gate twice, and the
  // position still moves past them once.
  row.saved.clear();
  row.script(std::vector<ScriptedRow::Item>{{"3", "c3", End::carried}, {"6", "c6", End::dropped}});
  EXPECT_EQ(loop.cycle(), 0ms);
  EXPECT_EQ(row.gated.size(), 7u);
  EXPECT_EQ(row.saved, std::vector<std::string>{"c6"});
}

TEST(ChannelRuntimeBatches, TheMemoryOfHandledMessagesIsBoundedAndSharedByTheRowsLoops) {
  ScriptedRow row;
  ChannelRuntime runtime({row.spec(2)});
  row.script(std::vector<ScriptedRow::Item>{{"a", "1", End::carried}, {"b", "2", End::carried}});
  row.script(std::vector<ScriptedRow::Item>{{"a", "1", End::carried}, {"b", "2", End::carried}});
  row.script(std::vector<ScriptedRow::Item>{{"c", "3", End::carried}, {"a", "1", End::carried}});
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  // A later loop of the same row (the next task) remembers what the first handled.
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  EXPECT_EQ(row.gated, (std::vector<std::string>{"1", "2"}));
  // Two kept: "c" pushes "a" out, which is then handled again.
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  EXPECT_EQ(row.gated, (std::vector<std::string>{"1", "2", "3", "1"}));
}

TEST(ChannelRuntimeBatches, AStopEndsTheBatchBetweenMessagesAndAFailedFetchTakesTheRowsWait) {
  ScriptedRow row;
  ChannelRuntime runtime({row.spec()});
  ChannelLoop loop = *runtime.loop("scripted");
  std::stop_source stopping;
  stopping.request_stop();
  row.script(std::vector<ScriptedRow::Item>{{"1", "c1", End::carried}});
  EXPECT_EQ(loop.cycle(stopping.get_token()), 0ms);
  EXPECT_TRUE(row.gated.empty());
  EXPECT_TRUE(row.saved.empty());

  row.script(fail(tool_error_with_message("upstream", "the service is down")));
  row.failure_wait = 7s;
  EXPECT_EQ(loop.cycle(), 7s);
  row.script(fail(tool_error_with_message("auth", "token rejected")));
  row.failure_wait = std::nullopt;
  EXPECT_EQ(loop.cycle(), std::nullopt);
  EXPECT_EQ(row.failed_fetches, (std::vector<std::string>{"the service is down", "token rejected"}));
}

TEST(ChannelRuntimeLifecycle, ARowRunsOneTaskOnlyWhileConfiguredAndStopsWithinItsLimit) {
  ScriptedRow row;
  ChannelRuntime runtime({row.spec()});
  row.configured = false;
  runtime.start("scripted");
  EXPECT_FALSE(runtime.running("scripted"));
  row.configured = fail(tool_error_with_message("config_failed", "unreadable"));
  ::testing::internal::CaptureStderr();
  runtime.start("scripted");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[scripted] start: load_config failed (config_failed unreadable); skipping\n");
  EXPECT_EQ(row.starts.load(), 0);

  row.configured = true;
  runtime.start("scripted");
  EXPECT_TRUE(runtime.running("scripted"));
  ::testing::internal::CaptureStderr();
  runtime.start("scripted");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[scripted] poller already running"), std::string::npos);
  EXPECT_EQ(row.starts.load(), 1);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (row.fetches < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(row.fetches.load(), 3);

  EXPECT_TRUE(runtime.stop("scripted", 20s));
  EXPECT_FALSE(runtime.running("scripted"));
  EXPECT_TRUE(runtime.stop("unknown", 1ms));
  // A row that ends itself (switched off) clears its flag, and starts again afresh.
  row.script(fail(tool_error_with_message("auth", "token rejected")));
  row.failure_wait = std::nullopt;
  runtime.start("scripted");
  while (runtime.running("scripted") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(runtime.running("scripted"));
  runtime.start("scripted");
  EXPECT_EQ(row.starts.load(), 3);
  EXPECT_TRUE(runtime.stop_all(20s));
}

// The rows' drops against the audit log of a home of the test's own.
class ChannelRuntimeDrops : public authority::MandateHome {
 protected:
  std::atomic<std::uint64_t> clock_ms{5'000'000};
  ScriptedRow row;
  ChannelRuntime runtime{{row.spec()}, ChannelServices{{}, {}, [this] { return clock_ms.load(); }}};

  std::vector<Json> audit_of(std::string_view kind) const {
    std::vector<Json> out;
    for (const Json& line : audit_lines())
      if (line["kind"] == kind) out.push_back(line);
    return out;
  }
  static std::vector<ScriptedRow::Item> strangers(const std::string& prefix, int from, int count) {
    std::vector<ScriptedRow::Item> items;
    for (int i = from; i < from + count; ++i) {
      const std::string name = prefix + std::to_string(i);
      items.push_back({name, "c-" + name, End::dropped, name});
    }
    return items;
  }
};

TEST_F(ChannelRuntimeDrops, AFloodOfStrangersWritesAFewLinesAMinuteAndOneSummaryCountingEveryOtherDrop) {
  const std::string kind = "scripted.dropped_stranger";
  // 25 strangers, the first writing twice more: ten lines one by one, the other fifteen in one
  // summary, the first stranger's repeats held back in its own window.
  auto first = strangers("s", 0, 25);
  first.push_back({"again-1", "c-a1", End::dropped, "s0"});
  first.push_back({"again-2", "c-a2", End::dropped, "s0"});
  row.script(first);
  ::testing::internal::CaptureStderr();
  ChannelLoop loop = *runtime.loop("scripted");
  EXPECT_EQ(loop.cycle(), 0ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(audit_of(kind).size(), channels::kChannelDropEventsPerWindow);
  EXPECT_EQ(audit_of(kind)[0]["surface"], "scripted");
  EXPECT_EQ(audit_of(kind)[0]["details"], (Json{{"from", "s0"}}));
  auto summaries = audit_of("scripted.dropped_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["details"], (Json{{"dropped", 15}, {"by_kind", {{kind, 15}}}}));
  EXPECT_EQ(summaries[0]["summary"], "Dropped 15 more Scripted messages from strangers");
  EXPECT_EQ(summaries[0]["severity"], "warning");
  EXPECT_NE(log.find("[scripted] dropping a message from s9\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("from s10\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[scripted] dropped 15 more messages from strangers"), std::string::npos) << log;
  // Only the last drop's position is saved.
  EXPECT_EQ(row.saved, std::vector<std::string>{"c-a2"});

  // Within the minute, new strangers are only counted: no line, and no second summary yet.
  row.script(strangers("t", 0, 5));
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  EXPECT_EQ(audit_of(kind).size(), channels::kChannelDropEventsPerWindow);
  EXPECT_EQ(audit_of("scripted.dropped_summary").size(), 1u);

  // A minute on: the first stranger's next drop carries the two held back, and the summary the five.
  clock_ms += channels::kChannelDropWindowMs;
  row.script(std::vector<ScriptedRow::Item>{{"again-3", "c-a3", End::dropped, "s0"}});
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  const auto singles = audit_of(kind);
  ASSERT_EQ(singles.size(), channels::kChannelDropEventsPerWindow + 1);
  EXPECT_EQ(singles.back()["details"], (Json{{"from", "s0"}, {"suppressed", 2}}));
  summaries = audit_of("scripted.dropped_summary");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[1]["details"]["dropped"], 5);
}

TEST_F(ChannelRuntimeDrops, AStrangerIsAnsweredOnceAMinuteAcrossTheRowsLoops) {
  row.script(std::vector<ScriptedRow::Item>{{"1", "c1", End::carried, "u1", true},
                                            {"2", "c2", End::carried, "u1", true},
                                            {"3", "c3", End::carried, "u2", true}});
  row.script(std::vector<ScriptedRow::Item>{{"4", "c4", End::carried, "u1", true}});
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  // The next task's loop shares the row's limiter.
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  clock_ms += channels::kChannelDropWindowMs;
  row.script(std::vector<ScriptedRow::Item>{{"5", "c5", End::carried, "u1", true}});
  EXPECT_EQ(runtime.loop("scripted")->cycle(), 0ms);
  EXPECT_EQ(row.greeted, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_TRUE(audit_of("scripted.dropped_summary").empty());
}

}  // namespace
}  // namespace zorvik::channel_routing
