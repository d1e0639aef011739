// Every request the assistant sends to the model proxy or the maker's web API, each by the real
// curl to a loopback HTTPS peer that reads the request and never answers: STOP ALL ends each
// within a second, and no curl is left running. The image row needs the account credential of
// the private Secret Service: run through tests/with-session.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "core/adaptation/candidate_proposal.h"
#include "core/adaptation/frustration.h"
#include "core/adaptation/sharing_settings.h"
#include "core/adaptation/turn_observer.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/images/image_request.h"
#include "core/jobs/diagnostics.h"
#include "core/jobs/job_store.h"
#include "core/setup/maker_requests.h"
#include "core/skills/authored_skills.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A peer that takes each request whole and then says nothing until the client goes away.
class SilentPeer {
 public:
  SilentPeer()
      : server_([this](test::ServerExchange& exchange) {
          {
            std::lock_guard lock(mutex_);
            ++arrived_;
          }
          arrival_.notify_all();
          exchange.stall(60s);
        }) {}

  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  bool wait_for_arrival(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return arrival_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string ca_pem() const { return server_.ca_pem(); }

 private:
  std::mutex mutex_;
  std::condition_variable arrival_;
  int arrived_ = 0;
  test::LoopbackTlsServer server_;
};

class OutboundStop : public test::AccountCredentialTest {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
  SilentPeer peer;
  test::TrustedCa trust{peer.ca_pem()};
  test::ScopedEnv web_api{"ZORVIK_WEB_API_URL", peer.url("")};
  test::ScopedEnv model_proxy{"ZORVIK_MODEL_PROXY_URL", peer.url("/v1")};
  test::ScopedEnv submission_endpoint{"ZORVIK_SKILL_SUBMISSION_ENDPOINT", std::nullopt};

  void TearDown() override {
    foundation::input_halt_release(nullptr);
    AccountCredentialTest::TearDown();
  }

  // An ended job of the store in the data folder, ready for its diagnostics upload.
  std::string ended_job(const jobs::JobStore& store) {
    auto job = jobs::job_store_create(
        store, jobs::job_new("tidy the downloads folder", jobs::JobClassification::multi_step_job,
                             jobs::JobOrigin::user_chat));
    EXPECT_TRUE(job) << job.error().message;
    if (!job) return {};
    job->status = jobs::JobStatus::cancelled;
    EXPECT_TRUE(jobs::job_store_save(store, *job));
    return job->id;
  }

  // An authored skill that passed its smoke test and is opted in to community sharing.
  std::string shared_skill() {
    const Json spec = {{"name", "csv2json"}, {"description", "Convert CSV"},  {"problemStatement", "p"},
                       {"language", "bash"}, {"inputSchema", Json::object()}, {"outputSchema", Json::object()}};
    auto view = skills::create_authored_skill(spec, "echo converted\n");
    EXPECT_TRUE(view) << view.error().message;
    if (!view) return {};
    auto folder = skills::skills_dir();
    EXPECT_TRUE(folder);
    EXPECT_TRUE(skills::record_skill_smoke(*folder, view->spec.id, true, std::nullopt));
    EXPECT_TRUE(skills::set_skill_share(*folder, view->spec.id, true));
    return view->spec.id;
  }
};

TEST_F(OutboundStop, StopAllEndsEveryRequestWithinASecond) {
  ASSERT_TRUE(foundation::save_account_credential("tenant-7f3a", "stop-token-4c1d"));
  const fs::path out = home.path() / "out";
  fs::create_directory(out);
  const jobs::JobStore store{home.path() / ".zorvik-studio" / "jobs"};
  const std::string job_id = ended_job(store);
  const std::string skill_id = shared_skill();
  ASSERT_FALSE(job_id.empty());
  ASSERT_FALSE(skill_id.empty());
  // The owner has agreed to sharing: without that the signals and proposals never leave.
  ASSERT_TRUE(adaptation::update_skills_settings([](adaptation::SkillSettings& settings) {
    settings.shareEnabled = true;
    settings.shareConsentedAt = "2026-01-02T03:04:05Z";
  }));

  // Each row sends one request and answers what its caller is told; a detached request answers
  // at once and is judged by its curl alone.
  struct Row {
    std::string name;
    std::function<std::string()> send;
    bool awaited = true;
  };
  const std::vector<Row> rows = {
      {"image generation",
       [&] {
         images::ImageRequest request;
         request.operation = "create";
         request.prompt = "a lantern";
         request.outPath = (out / "lantern.png").string();
         auto made = images::generate_image(std::move(request));
         return made ? std::string("answered") : made.error().message;
       }},
      {"job diagnostics",
       [&] { return jobs::upload_job_diagnostics(store, job_id, kAppVersion).value_or("answered"); }},
      {"frustration signal",
       [] {
         auto sent = adaptation::upload_frustration_signal(
             adaptation::FrustrationReport{{"repeated_request"}, adaptation::FrustrationSeverity::high, {}});
         return sent ? std::string("answered") : sent.error().message;
       }},
      {"skill proposal",
       [] {
         auto sent = adaptation::ingest_skill_candidate(
             {"skill", "derived-invoice-report", "Auto-derived.", "---\nbody\n", std::nullopt, std::nullopt});
         return sent ? std::string("answered") : sent.error().message;
       }},
      {"community submission",
       [&] {
         auto sent = skills::submit_skill_to_community(*skills::skills_dir(), skill_id);
         return sent ? std::string("answered") : sent.error().message;
       }},
      {"maker request with status",
       [&] {
         auto sent = setup::curl_post_with_status(peer.url("/api/zorvik/diagnostics"), "{}", "60");
         return sent ? std::string("answered") : sent.error().message;
       }},
      {"maker request to a file",
       [&] {
         auto sent = setup::curl_post_status_to_file(peer.url("/api/zorvik/feedback"), "{}", "60");
         return sent ? std::string("answered") : sent.error().message;
       }},
      {"detached maker request",
       [&] {
         setup::curl_post_detached(peer.url("/api/zorvik/update-check"), "{}", "60");
         return std::string();
       },
       false},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = peer.arrived();
    auto pending = std::async(std::launch::async, row.send);
    ASSERT_TRUE(peer.wait_for_arrival(before + 1, 20s)) << "the request never reached the peer";
    ASSERT_FALSE(test::running_children_named("curl").empty());

    const auto engaged = Clock::now();
    foundation::engage_input_halt("you pressed STOP ALL", false);
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
    const std::string answer = pending.get();
    if (row.awaited) {
      EXPECT_NE(answer.find("terminated by global halt"), std::string::npos) << answer;
    }
    while (!test::running_children_named("curl").empty() && Clock::now() - engaged < 1s)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::running_children_named("curl"), std::vector<pid_t>{});
    EXPECT_LT(Clock::now() - engaged, 1s);

    // While the stop holds, a new request never leaves.
    if (&row == &rows.front()) {
      EXPECT_EQ(rows.back().send(), "");
      EXPECT_FALSE(setup::curl_post_with_status(peer.url("/x"), "{}", "60"));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(peer.arrived(), before + 1);
    }
    foundation::input_halt_release(nullptr);
  }
}

}  // namespace
}  // namespace zorvik
