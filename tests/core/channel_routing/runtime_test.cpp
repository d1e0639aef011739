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
  };
  std::mutex mutex;
  std::deque<Result<std::vector<Item>>> batches;
  std::chrono::milliseconds idle = 10ms;
  Result<bool> configured = true;
  std::vector<std::string> gated;
  std::vector<std::string> saved;
  std::vector<std::string> failed_messages;
  std::vector<std::string> failed_fetches;
  std::atomic<int> fetches{0};
  std::atomic<int> starts{0};
  std::optional<std::chrono::milliseconds> failure_wait = 1ms;

  ChannelSpec spec(std::size_t kept = 8) {
    ChannelSpec row;
    row.name = "scripted";
    row.handled_kept = kept;
    row.configured = [this] { return configured; };
    row.on_start = [this] { ++starts; };
    row.fetch = [this](std::stop_token) -> Result<ChannelBatch> {
      ++fetches;
      std::lock_guard lock(mutex);
      if (batches.empty()) return ChannelBatch{{}, idle, false, {}};
      auto next = std::move(batches.front());
      batches.pop_front();
      if (!next) return fail(next.error());
      ChannelBatch batch;
      for (const Item& item : *next) {
        batch.messages.push_back(ChannelMessage{item.id,
                                                item.cursor.empty() ? std::nullopt : std::optional(item.cursor),
                                                [this, item](channels::ChannelDropLimiter&) -> Result<ChannelGate> {
                                                  std::lock_guard held(mutex);
                                                  gated.push_back(item.cursor);
                                                  if (!item.end) return fail(tool_error_io_text("refused"));
                                                  return ChannelGate{*item.end, std::nullopt};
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

}  // namespace
}  // namespace zorvik::channel_routing
