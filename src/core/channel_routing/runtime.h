// The owner's remote road, once for every channel: the runtime the application makes with the
// table of channel rows (core/channels/channel_spec.h) and hands in as the channels' control. Each
// row gets at most one task, which asks the row for a batch, takes each message it has not handled
// in this process through the row's gate, writes or holds back the strangers' drops through the
// row's one limiter (core/channels/drop_limiter.h, a summary of those held back after a batch), answers the owner's
// messages (the injection scan, "help" and "status", the router's quick answer or a job), saves the row's read position
// right after an owner's message and once at the end of the batch for the drops before it, and waits what the row
// asked. A job is acknowledged in the conversation and driven by a task of its own, which posts its
// one settlement there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/recent_set.h"
#include "core/agent/sub_agents.h"
#include "core/channels/channel_spec.h"

namespace zorvik::channel_routing {

inline constexpr std::uint32_t kChannelJobSteps = 25;

// A job made from an owner's message, as its driver needs it.
struct ChannelJob {
  channels::ChannelAddress address;
  std::string conversation_key;
  std::string job_id;
};

struct ChannelServices {
  // The agent turns of the router's quick answers and of the jobs' steps (the composition root's
  // run under the program's broker); empty: every turn fails "unavailable".
  agent::SessionTurnRunner run;
  // Starts an acknowledged job's driver without waiting for it; empty: a task of the runtime's.
  std::function<void(const channels::ChannelSpec&, ChannelJob)> start_job;
  // The clock of the rows' drop limiters; empty: the steady clock.
  channels::ChannelDropLimiter::Clock drop_clock;
};

// The ids a row handled in this process, the newest `kept`. Thread-safe.
class HandledMessages {
 public:
  explicit HandledMessages(std::size_t kept) : ids_(kept) {}
  // False when the id was already there.
  bool insert(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  RecentSet<std::string> ids_;
};

// An owner's message to its end: every reply, audit append and file write is done when it
// returns, and only the job driver it starts runs on. Its failures are the row's to log.
Result<void> answer_owner_message(const channels::ChannelSpec& spec, const channels::ChannelOwnerMessage& message,
                                  const ChannelServices& services, const std::function<void(ChannelJob)>& start_job);

// A job from its plan to its settlement reply (at most kChannelJobSteps steps, each an agent
// turn), the settlement then kept in the conversation's history; a row with job failure texts
// tells the owner of a failure too. The credential is wiped at the end; a failure is also the
// line "[<tag>] job <id> failed: <code> <message>".
Result<void> drive_channel_job(const channels::ChannelSpec& spec, ChannelJob job, const agent::SessionTurnRunner& run);

// One row's batches, for the runtime's task and for a test that drives them itself.
class ChannelLoop {
 public:
  ChannelLoop(const channels::ChannelSpec& spec, HandledMessages& handled, channels::ChannelDropLimiter& drops,
              const ChannelServices& services, std::function<void(ChannelJob)> start_job);
  // One batch: the wait before the next, none when the task ends.
  std::optional<std::chrono::milliseconds> cycle(std::stop_token stop = {});

 private:
  // How a message ended: dropped, carried on, or carried on with its position saved already.
  enum class Outcome { dropped, carried, saved };
  Outcome handle(const channels::ChannelMessage& message);

  const channels::ChannelSpec& spec_;
  HandledMessages& handled_;
  channels::ChannelDropLimiter& drops_;
  const ChannelServices& services_;
  std::function<void(ChannelJob)> start_job_;
};

class ChannelRuntime final : public channels::ChannelControl {
 public:
  explicit ChannelRuntime(std::vector<channels::ChannelSpec> specs, ChannelServices services = {});
  ~ChannelRuntime() override;
  ChannelRuntime(const ChannelRuntime&) = delete;
  ChannelRuntime& operator=(const ChannelRuntime&) = delete;

  void start(std::string_view channel) override;
  bool stop(std::string_view channel, std::chrono::milliseconds limit) override;
  bool running(std::string_view channel) const override;
  // Every row that is configured and switched on.
  void start_all();
  bool stop_all(std::chrono::milliseconds limit) override;
  // Waits for the job drivers started so far.
  void wait_for_jobs();
  // The row's loop, sharing the runtime's memory of handled messages and the row's drop limiter;
  // none for an unknown row.
  std::optional<ChannelLoop> loop(std::string_view channel);

  // A row's task and the job drivers it starts share these with the runtime, so that a task left
  // to end by itself after a stop that timed out never outlives what it uses (runtime.cpp).
  struct Row;
  struct Jobs;

 private:
  Row* find(std::string_view channel) const;

  std::vector<std::shared_ptr<Row>> rows_;
  std::shared_ptr<Jobs> jobs_;
};

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The tasks wait at most `cap` between their batches (each batch still answers the row's wait),
// until reset with none.
void set_channel_wait_cap(std::optional<std::chrono::milliseconds> cap);
}  // namespace test_seams
#endif

}  // namespace zorvik::channel_routing
