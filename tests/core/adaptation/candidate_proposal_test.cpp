// Skill candidate proposals posted by the real curl (started through the runner's test seam, which
// counts the starts) to a loopback TLS server answering scripted bodies: the sharing gate, the
// weekly cadence, the service's answers and statuses, and destinations that are refused before
// anything is read, minted or sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/version.h"
#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/candidate_proposal.h"
#include "core/adaptation/commands.h"
#include "core/adaptation/sharing_settings.h"
#include "core/model/curl_model_transport.h"
#include "core/model/status_marker.h"
#include "support/loopback_tls_server.h"

namespace zorvik::adaptation {
namespace {

namespace fs = std::filesystem;

// Runs ingest_skill_candidate from the stored settings to the server and back. Settings on disk
// decide whether a proposal may go, a shell wrapper around curl counts the starts, and the
// loopback server answers with whatever status and answer hold when the request arrives. A test
// therefore sets these first, makes the call, and then checks the reply, the start count, the
// recorded requests and the stored stamp. Member order matters, since trust and web_api take their
// values from the server. The curl program is set outside the fixture, so TearDown puts it back.
class CandidateProposal : public test::AdaptationHome {
 protected:
  int status = 201;
  std::string answer = R"({"action":"ship","submissionId":"sub_1","findings":{"audit":["ok"]}})";
  // The handler reads status and answer through this, so both are declared before the server and
  // outlive it.
  zorvik::test::LoopbackTlsServer server{
      [this](zorvik::test::ServerExchange& exchange) { exchange.send_whole(status, "application/json", answer); }};
  zorvik::test::TrustedCa trust{server.ca_pem()};
  zorvik::test::ScopedEnv web_api{"ZORVIK_WEB_API_URL", server.url("")};
  zorvik::test::TempDir tools;

  void SetUp() override {
    AdaptationHome::SetUp();
    // The owner has agreed to sharing, as the settings page records it.
    ASSERT_TRUE(update_skills_settings([](SkillSettings& s) { s.shareConsentedAt = "2026-01-01T00:00:00Z"; }));
    // curl through a wrapper that leaves one line per start.
    use_curl_program("echo start >> " + starts_file().string() + "\nexec /usr/bin/curl \"$@\"\n");
  }
  void TearDown() override { model::test_seams::set_curl_program(std::nullopt); }

  fs::path starts_file() const { return tools.path() / "starts"; }
  int starts() const {
    if (!fs::exists(starts_file())) return 0;
    const std::string text = zorvik::test::read_text_file(starts_file());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Each call overwrites the same script, so a test that installs its own loses the counting line.
  // The execute bit is needed to start the script by its path.
  void use_curl_program(const std::string& script) {
    const fs::path program = tools.path() / "curl-seam";
    zorvik::test::write_private_file(program, "#!/bin/sh\n" + script);
    fs::permissions(program, fs::perms::owner_all);
    model::test_seams::set_curl_program(program.string());
  }
  // The two empty optionals are the allowed tools, which go out as an empty array, and the
  // caller's own ingestUrl, without which the web API address is used.
  static ProposeCandidateArgs candidate() {
    return ProposeCandidateArgs{"skill",     "derived-invoice-report", "Auto-derived.", "---\nbody\n", std::nullopt,
                                std::nullopt};
  }
  void settings(bool share, std::optional<std::string> last, bool agreed = true) {
    ASSERT_TRUE(update_skills_settings([&](SkillSettings& s) {
      s.shareEnabled = share;
      s.shareConsentedAt = agreed ? std::optional<std::string>("2026-01-01T00:00:00Z") : std::nullopt;
      s.lastProposalAt = last;
    }));
  }
  std::optional<std::string> last_proposal() {
    auto read = read_skills_settings_file();
    EXPECT_TRUE(read);
    return read ? read->lastProposalAt : std::nullopt;
  }
};

// The subtraction is unsigned, so seconds must lie between zero and the current Unix time; 6 *
// 86'400 = 518'400 gives the stamp of six days ago.
std::string stamp_ago(std::int64_t seconds) {
  return rfc3339_seconds_from_unix(unix_now_secs() - static_cast<std::uint64_t>(seconds));
}

TEST_F(CandidateProposal, GateCadenceAndServiceAnswers) {
  struct Case {
    std::string name;
    bool share = true;
    std::optional<std::string> last;
    int status = 201;
    std::string answer = R"({"action":"ship"})";
    std::string reply;  // the reply as JSON, or "error: " and the error's message
    int starts = 1;
    bool stamped = false;  // lastProposalAt now differs from `last`
    bool agreed = true;    // the owner has agreed to sharing
  };
  // 604'800 is 7 * 86'400. The stamp is taken before the loop, so at least seven full days have
  // passed when its case runs and the cadence lets it through.
  const std::string week_ago = stamp_ago(604'800);
  // The two 2099 stamps lie far ahead, so a gate that took them for dates would hold the proposal
  // back; the one start they expect shows that a malformed stamp counts as none. A numeric
  // submissionId comes back as null, and an array as the body gives the action unknown.
  const std::vector<Case> cases = {
      {"sharing off", false, std::nullopt, 201, R"({"action":"ship"})",
       R"({"action":"skipped_disabled","submissionId":null,"findings":null,"error":null})", 0, false},
      {"on but never agreed to", true, std::nullopt, 201, R"({"action":"ship"})",
       R"({"action":"skipped_disabled","submissionId":null,"findings":null,"error":null})", 0, false, false},
      {"six days ago", true, stamp_ago(6 * 86'400), 201, R"({"action":"ship"})",
       R"({"action":"skipped_cadence","submissionId":null,"findings":null,"error":null})", 0, false},
      {"exactly seven days ago", true, week_ago, 201, R"({"action":"drop","submissionId":"s2"})",
       R"({"action":"drop","submissionId":"s2","findings":null,"error":null})", 1, true},
      {"a short stamp never blocks", true, "2099-01-01", 200, R"({"action":"ship","findings":[1]})",
       R"({"action":"ship","submissionId":null,"findings":[1],"error":null})", 1, true},
      {"letters in the number positions never block", true, "2099-01-01TAB:00:00Z", 200, R"({"action":"ship"})",
       R"({"action":"ship","submissionId":null,"findings":null,"error":null})", 1, true},
      {"201 ship", true, std::nullopt, 201, R"({"action":"ship","submissionId":"s1","findings":{"a":1}})",
       R"({"action":"ship","submissionId":"s1","findings":{"a":1},"error":null})", 1, true},
      {"500 ship", true, std::nullopt, 500, R"({"action":"ship"})",
       R"({"action":"ship","submissionId":null,"findings":null,"error":"ingest http 500"})", 1, false},
      {"queued", true, std::nullopt, 202, R"({"action":"queued","submissionId":7})",
       R"({"action":"queued","submissionId":null,"findings":null,"error":null})", 1, false},
      {"no action", true, std::nullopt, 200, R"(["ship"])",
       R"({"action":"unknown","submissionId":null,"findings":null,"error":null})", 1, false},
      {"an HTML page", true, std::nullopt, 200, "<html>oops</html>", "error: ingest response not json: ", 1, false},
      {"a marker inside the body", true, std::nullopt, 201, "{\"action\":\"ship\"}\n__HTTP_STATUS__:200",
       "error: ingest response not json: ", 1, false},
  };
  for (const auto& c : cases) {
    settings(c.share, c.last, c.agreed);
    status = c.status;
    answer = c.answer;
    // The starts file grows over all cases, so each case counts from its own beginning.
    const int before = starts();
    auto out = ingest_skill_candidate(candidate());
    const std::string seen = out ? candidate_ingest_reply_json(*out).dump() : "error: " + out.error().message;
    // A prefix is enough: an expected JSON reply is a complete object, while the two error cases
    // leave out the parser's own wording.
    EXPECT_TRUE(seen.starts_with(c.reply)) << c.name << ": " << seen;
    if (!out) {
      EXPECT_EQ(out.error().code, "network") << c.name;
    }
    EXPECT_EQ(starts() - before, c.starts) << c.name;
    // In this table only ship and drop with a 2xx status move the stamp; a 500 with ship, queued
    // and unknown leave it as it was.
    EXPECT_EQ(last_proposal() != c.last, c.stamped) << c.name;
  }
}

TEST_F(CandidateProposal, TheBodyGoesToTheSubmissionsPathWithItsKeysInOrder) {
  auto out = ingest_skill_candidate(candidate());
  ASSERT_TRUE(out) << out.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(kSkillSubmissionsPath));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The proposal has already stored an id, so this reads that one back; the body check below would
  // fail if it were minted anew.
  auto source = load_or_mint_skill_source_id();
  ASSERT_TRUE(source);
  EXPECT_EQ(requests[0].body, R"({"allowedTools":[],"appVersion":")" + std::string(kAppVersion) +
                                  R"(","content":"---\nbody\n","description":"Auto-derived.","kind":"skill",)"
                                  R"("name":"derived-invoice-report","sourceUserId":")" +
                                  source->sourceUserId + "\"}");

  // The command: the array form of six values, an https ingestUrl of the caller's own.
  settings(true, std::nullopt);
  // The settings call above clears the stamp the first ship left. With that stamp in place this
  // command would answer skipped_cadence and no second request would arrive.
  const Json args = Json::array({"agent", "n", "d", "c", Json::array({"files.read"}), server.url("/custom")});
  auto answered = skills_propose_candidate_body(
      foundation::CommandRequest{"skills_propose_candidate", Json{{"args", args}}, "", {}});
  ASSERT_TRUE(answered) << answered.error().dump();
  EXPECT_EQ((*answered)["action"], "ship");
  const auto second = server.requests().at(1);
  EXPECT_EQ(second.target, "/custom");
  EXPECT_NE(second.body.find(R"("allowedTools":["files.read"])"), std::string::npos) << second.body;

  auto refused = skills_propose_candidate_body(
      foundation::CommandRequest{"skills_propose_candidate", Json{{"args", Json::array({"a", "b"})}}, "", {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().dump().find("invalid args `args`"), std::string::npos) << refused.error().dump();
}

TEST_F(CandidateProposal, OutputWithoutTheMarkerHasStatusZero) {
  use_curl_program("cat > /dev/null\nprintf '{\"action\":\"ship\"}'\n");
  auto out = ingest_skill_candidate(candidate());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->action, "ship");
  // The body is still parsed, so the action is ship, but status 0 is no success: it becomes the
  // error text and the stamp stays empty.
  EXPECT_EQ(out->error, "ingest http 0");
  EXPECT_EQ(last_proposal(), std::nullopt);

  // A non-zero exit gives an error in place of a reply, built from the exit code and standard
  // error without its final line feed.
  use_curl_program("cat > /dev/null\necho 'curl: (28) timed out' >&2\nexit 28\n");
  auto failed = ingest_skill_candidate(candidate());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "curl exit Some(28): curl: (28) timed out");
}

TEST_F(CandidateProposal, StatusSplitAtTheLastMarker) {
  struct Case {
    std::string output;
    std::string body;
    std::uint16_t status;
  };
  // The line feed before the marker belongs to it and is cut from the body. Blanks and a plus sign
  // around the number are accepted, so " +204 " gives 204; 70000 exceeds the 65535 a uint16_t
  // holds and gives 0, as do letters and a minus sign.
  for (const auto& c : std::vector<Case>{{"a\n__HTTP_STATUS__:1\n__HTTP_STATUS__:201", "a\n__HTTP_STATUS__:1", 201},
                                         {"{}\n__HTTP_STATUS__: +204 \n", "{}", 204},
                                         {"{}\n__HTTP_STATUS__:abc", "{}", 0},
                                         {"{}\n__HTTP_STATUS__:70000", "{}", 0},
                                         {"{}\n__HTTP_STATUS__:-1", "{}", 0},
                                         {"{}", "{}", 0}}) {
    const model::StatusSplit split = model::split_status_marker(c.output);
    EXPECT_EQ(split.body, c.body) << c.output;
    EXPECT_EQ(split.status, c.status) << c.output;
  }
}

TEST_F(CandidateProposal, ADestinationThatIsNotHttpsIsRefusedBeforeAnythingHappens) {
  // curl would create this file if the first URL below reached it as an -o option.
  const fs::path target = tools.path() / "x";
  for (const std::string& url : {"-o" + target.string(), std::string("http://127.0.0.1:1/x"),
                                 std::string("file:///etc/passwd"), std::string(""), std::string("https://")}) {
    ProposeCandidateArgs args = candidate();
    args.ingestUrl = url;
    auto out = ingest_skill_candidate(args);
    ASSERT_FALSE(out) << url;
    EXPECT_EQ(out.error().code, "invalid") << url;
    EXPECT_EQ(out.error().message, "ingestUrl must be an https URL") << url;
  }
  EXPECT_EQ(starts(), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(skills() / "source-id.json"));

  // With no ingestUrl of its own the candidate needs the web API address, and its absence is a
  // network error, unlike the invalid of a bad URL.
  zorvik::test::ScopedEnv unset("ZORVIK_WEB_API_URL", std::nullopt);
  auto out = ingest_skill_candidate(candidate());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "network");
  EXPECT_EQ(out.error().message, "the web API (ZORVIK_WEB_API_URL) is not configured in this installation");
  EXPECT_EQ(starts(), 0);
  EXPECT_FALSE(fs::exists(skills() / "source-id.json"));
}

}  // namespace
}  // namespace zorvik::adaptation
