// The start-up bootstrap of the device identity: the status before and after a run, the event
// and log lines of a run, a failed start repaired later, one run at a time, a run stopped while it
// waits, and the telemetry report a configured endpoint receives.
#include "core/agent/bootstrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/version.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::agent {
namespace {

namespace fs = std::filesystem;
using zorvik::test::ScopedEnv;
using zorvik::test::TempDir;

// The events the application's windows were sent.
class RecordingShell : public foundation::AppShell {
 public:
  // Taken by emit while a run may be on another thread. The tests read events without it, after
  // the emitting run has returned or its thread has been joined.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<foundation::AppWindow> find_window(std::string_view) override { return nullptr; }
  Result<void> emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload_json));
    return {};
  }
  void listen(std::string, foundation::EventListener) override {}
};

// Keys come back in the object's own order, so a comparison with a list checks the order as well
// as the set of names.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

Result<foundation::DeviceIdentity> identity_unavailable() {
  return fail(Error{"device_acl_unverified", "the identity file is not owner-only"});
}

class Bootstrap : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home must stand before home_env, whose initializer
  // reads its path.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv telemetry{"ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT", std::nullopt};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  // Returns what the run wrote to stderr. GoogleTest allows one stderr capture at a time, so a
  // test that needs a second start in parallel calls run_startup_bootstrap directly on its thread.
  std::string run(const EnsureDeviceIdentity& ensure = foundation::ensure_device_identity) {
    ::testing::internal::CaptureStderr();
    run_startup_bootstrap(shell, {}, ensure);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Bootstrap, AFirstStartCreatesTheIdentityAndEveryoneLearnsItIsReady) {
  // Expects a process in which no start has run yet: the fixture gives each test a fresh home and
  // shell, but does not reset the status.
  const OrderedJson idle = bootstrap_status_reply();
  EXPECT_EQ(keys_of(idle),
            (std::vector<std::string>{"stage", "message", "startedAtMs", "updatedAtMs", "appVersion", "osFamily"}));
  EXPECT_EQ(idle["stage"], "idle");
  EXPECT_EQ(idle["message"], "Bootstrap not started");
  EXPECT_EQ(idle["startedAtMs"], idle["updatedAtMs"]);
  EXPECT_EQ(idle["appVersion"], std::string(kAppVersion));

  const std::string log = run();
  // Loading the identity back from the temporary home shows that the run stored it, and gives the
  // id the log line must name.
  auto identity = foundation::load_device_identity();
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_NE(log.find("[bootstrap] device identity ready device_id=" + identity->device_id + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[bootstrap] ready: AgentSession-only runtime ready\n"), std::string::npos) << log;
  const OrderedJson ready = bootstrap_status_reply();
  EXPECT_EQ(ready["stage"], "ready");
  EXPECT_EQ(ready["message"], "AgentSession-only runtime ready");
  ASSERT_EQ(shell->events.size(), 1u);
  EXPECT_EQ(shell->events[0].first, "bootstrap.progress");
  // Compared as raw text, which pins the key order and the absence of spaces too.
  EXPECT_EQ(shell->events[0].second, R"({"message":"AgentSession-only runtime ready","stage":"ready"})");
}

TEST_F(Bootstrap, AFailedStartIsRepairedLaterAndKeepsTheTimeOfTheFirstOutcome) {
  const std::string log = run(identity_unavailable);
  // The status names the error's code and leaves out its text, while the refused repair below
  // reports both.
  const std::string failed = "Device identity unavailable (device_acl_unverified); AgentSession cannot authorize turns";
  EXPECT_NE(log.find("[bootstrap] error: " + failed + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("device_id="), std::string::npos);
  const OrderedJson first = bootstrap_status_reply();
  EXPECT_EQ(first["stage"], "error");
  EXPECT_EQ(first["message"], failed);
  ASSERT_EQ(shell->events.size(), 1u);

  auto refused = bootstrap_repair(identity_unavailable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "device identity unavailable (device_acl_unverified): the identity file is not "
            "owner-only");
  // The exception must come back as an error value, not escape to the caller. The return type is
  // spelled out because a lambda that just throws would deduce void.
  auto threw = bootstrap_repair([]() -> Result<foundation::DeviceIdentity> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().message, "device identity ensure task failed: boom");
  EXPECT_EQ(bootstrap_status_reply()["message"], failed) << "a failed repair leaves the status";

  // The stamps count whole milliseconds and the check below is strict, so a repair within the same
  // millisecond as the failure would give equal values.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto repaired = bootstrap_repair();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_EQ(*repaired, "AgentSession device identity ready.");
  const OrderedJson now = bootstrap_status_reply();
  EXPECT_EQ(now["stage"], "ready");
  EXPECT_EQ(now["message"], "AgentSession-only runtime ready");
  EXPECT_EQ(now["startedAtMs"], first["startedAtMs"]);
  EXPECT_GT(now["updatedAtMs"].get<std::uint64_t>(), first["updatedAtMs"].get<std::uint64_t>());
  EXPECT_EQ(shell->events.size(), 1u) << "a repair sends no event";

  run([]() -> Result<foundation::DeviceIdentity> { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(bootstrap_status_reply()["message"], "Device identity ensure task failed: disk gone");
}

TEST_F(Bootstrap, OneStartRunsAtATimeAndAStoppedRunLeavesNothingBehind) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  // Parks a start inside its identity step until release is set, then fails it. The wait ignores
  // stop requests, so reacting to a stop is left to the bootstrap.
  const EnsureDeviceIdentity held = [&]() -> Result<foundation::DeviceIdentity> {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return identity_unavailable();
  };
  // The status is the process's own: whatever an earlier start left, the skipped run changes none of it.
  const OrderedJson before = bootstrap_status_reply();
  std::jthread first([&] { run_startup_bootstrap(shell, {}, held); });
  {
    std::unique_lock lock(mutex);
    // The second start must not begin before the first is inside held, or it could win the turn
    // and run in full.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  const std::string second = run();
  // The whole text can be compared because the first run is parked and writes nothing during the
  // capture.
  EXPECT_EQ(second, "[bootstrap] another bootstrap is already in progress \u2014 skipping\n");
  const OrderedJson during = bootstrap_status_reply();
  EXPECT_EQ(during["stage"], before["stage"]);
  EXPECT_EQ(during["message"], before["message"]);
  // If this test runs alone in its process the status is still idle, and then just the stage and
  // message are compared.
  if (before["stage"] != "idle") {
    EXPECT_EQ(during["updatedAtMs"], before["updatedAtMs"]);
  }
  {
    // Setting the flag under the mutex keeps held from checking it, missing the change and then
    // sleeping through the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(bootstrap_status_reply()["stage"], "error");

  // Stopped while it waits: nothing recorded, and the next start runs.
  entered = false;
  release = false;
  // The shell already holds the first run's error event, so the stopped run is judged by the count
  // staying the same.
  const std::size_t events = shell->events.size();
  std::stop_source stop;
  std::jthread stopped([&] { run_startup_bootstrap(shell, stop.get_token(), held); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  stop.request_stop();
  // release is still false here, so the join can return only if the stopped run does not wait for
  // held to finish.
  stopped.join();
  EXPECT_EQ(shell->events.size(), events);
  {
    std::lock_guard lock(mutex);
    // Lets the abandoned call end. Its late failure must not replace the ready stage expected
    // below.
    release = true;
  }
  changed.notify_all();
  run();
  EXPECT_EQ(bootstrap_status_reply()["stage"], "ready");
}

TEST_F(Bootstrap, AConfiguredEndpointGetsOneReportWithTheMessageCutTo400Characters) {
  zorvik::test::LoopbackTlsServer server{
      [](zorvik::test::ServerExchange& exchange) { exchange.send_whole(204, "text/plain", ""); }};
  zorvik::test::TrustedCa trust{server.ca_pem()};
  ScopedEnv endpoint("ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT", server.url("/api/zorvik/bootstrap-events"));
  // The code is the long part because it is what enters the message. The 29 characters before it
  // plus 500 pass the limit, so the cut falls inside the code, after 371 of its letters.
  const std::string code(500, 'x');
  run([&]() -> Result<foundation::DeviceIdentity> { return fail(Error{code, "m"}); });
  const std::string message = "Device identity unavailable (" + code + "); AgentSession cannot authorize turns";
  EXPECT_EQ(bootstrap_status_reply()["message"], message);
  // The event and the status keep the full message; the cut applies to the report.
  EXPECT_EQ(Json::parse(shell->events.at(0).second)["message"], message);

  // The report may arrive after the run has returned, so this polls for up to 200 times 50 ms,
  // about 10 seconds.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/zorvik/bootstrap-events");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const OrderedJson report = OrderedJson::parse(requests[0].body);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"appVersion", "elapsedMs", "message", "osFamily", "sessionId", "stage"}));
  EXPECT_EQ(report["message"], message.substr(0, 400));
  EXPECT_EQ(report["stage"], "error");
  EXPECT_EQ(report["appVersion"], std::string(kAppVersion));
  // A loose bound that still catches a clock time sent in place of a duration, since milliseconds
  // since 1970 are far larger.
  EXPECT_LT(report["elapsedMs"].get<std::uint64_t>(), 60'000u);
  const std::string session = report["sessionId"];
  EXPECT_TRUE(session.starts_with("bs-")) << session;
  EXPECT_LE(session.size(), 40u);
  EXPECT_NE(bootstrap_session_id(), session) << "every run has its own session id";
}

}  // namespace
}  // namespace zorvik::agent
