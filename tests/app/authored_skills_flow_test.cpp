// An authored skill's road from the pages' dispatcher: created, refused for submission until it
// is opted in and its smoke test passed, then POSTed by curl to a loopback HTTPS service and
// marked submitted; a service that refuses it, a closed port, and addresses that are not https
// URLs (or not configured at all), which leave the skill as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_router.h"
#include "app/fake_shell.h"
#include "base/clock.h"
#include "core/model/curl_stub.h"
#include "platform/runtime.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SkillFlowReply final : public CommandReply {
 public:
  explicit SkillFlowReply(platform::Channel<foundation::CommandOutcome>& answers) : answers_(answers) {}
  void resolve(std::string value_json) override { answers_.send(OrderedJson::parse(value_json)); }
  void reject(std::string error_json) override { answers_.send(std::unexpected(OrderedJson::parse(error_json))); }

 private:
  platform::Channel<foundation::CommandOutcome>& answers_;
};

class AuthoredSkillFlow : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv endpoint_env{"ZORVIK_SKILL_SUBMISSION_ENDPOINT", std::nullopt};
  test::ScopedEnv web_api_env{"ZORVIK_WEB_API_URL", std::nullopt};
  platform::Channel<foundation::CommandOutcome> answers;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();

  // Calls the command as the overlay page would and waits for its answer.
  foundation::CommandOutcome invoke(const std::string& name, Json args = Json::object()) {
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.window_label = "overlay";
    c.app = shell;
    c.reply = std::make_shared<SkillFlowReply>(answers);
    EXPECT_TRUE(route_app_command(std::move(c)));
    auto got = answers.recv({}, platform::Clock::now() + 40s);
    EXPECT_EQ(got.status, platform::RecvStatus::value) << name;
    return got.value.value_or(foundation::CommandOutcome(std::unexpected(OrderedJson("no answer"))));
  }
  static std::string rejection(const foundation::CommandOutcome& outcome) {
    if (outcome) return "ok";
    return outcome.error()["kind"].get<std::string>() + ": " + outcome.error()["message"].get<std::string>();
  }
  // The spec the flow creates its skill from.
  static Json sample_spec() {
    return {{"id", "mine"},
            {"name", "csv2json"},
            {"description", "Convert CSV"},
            {"problemStatement", "p"},
            {"language", "python"},
            {"inputSchema", Json::object()},
            {"outputSchema", Json::object()}};
  }
  static Json id_args(const std::string& id) { return {{"args", {{"skill_id", id}}}}; }
  fs::path state_file(const std::string& id) const {
    return home.path() / ".zorvik-studio" / "skills" / id / "state.json";
  }

  // A created skill, opted in and with a passed smoke test.
  std::string ready_skill() {
    const Json spec = sample_spec();
    auto created = invoke("skills_create", {{"args", {{"spec", spec}, {"source", "print(1)"}}}});
    EXPECT_TRUE(created) << rejection(created);
    const std::string id = created.value_or(OrderedJson{{"spec", {{"id", ""}}}})["spec"]["id"];
    EXPECT_TRUE(invoke("skills_set_share", {{"args", {{"skill_id", id}, {"share", true}}}}));
    EXPECT_TRUE(invoke("skills_record_smoke", {{"args", {{"skill_id", id}, {"passed", true}}}}));
    return id;
  }
};

TEST_F(AuthoredSkillFlow, ASkillIsSubmittedOnlyOptedInAndTestedAndOnlyA2xxAnswerMarksIt) {
  test::LoopbackTlsServer server(
      [](test::ServerExchange& ex) { ex.send_whole(200, "application/json", R"({"ok":true})"); });
  test::TrustedCa trust(server.ca_pem());
  test::ScopedEnv endpoint("ZORVIK_SKILL_SUBMISSION_ENDPOINT", server.url("/submit"));

  const Json spec = sample_spec();
  auto created = invoke("skills_create", {{"args", {{"spec", spec}, {"source", "print(1)"}}}});
  ASSERT_TRUE(created) << rejection(created);
  const std::string id = (*created)["spec"]["id"];
  EXPECT_TRUE(id.starts_with("sk_"));
  EXPECT_EQ((*created)["state"]["status"], "generated");
  EXPECT_EQ((*created)["state"]["sourcePath"], "source.py");
  EXPECT_EQ((*created)["spec"]["createdBy"], "agent");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(state_file(id).parent_path()))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"source.py", "spec.json", "state.json"}));

  EXPECT_EQ(rejection(invoke("skills_submit_to_community", id_args(id))),
            "invalid: skill has not been opted-in for community sharing");
  ASSERT_TRUE(invoke("skills_set_share", {{"args", {{"skill_id", id}, {"share", true}}}}));
  EXPECT_EQ(rejection(invoke("skills_submit_to_community", id_args(id))),
            "invalid: smoke test must pass before submission");
  ASSERT_TRUE(invoke("skills_record_smoke", {{"args", {{"skill_id", id}, {"passed", true}}}}));
  EXPECT_TRUE(server.requests().empty());

  const std::uint64_t before = unix_now_secs();
  auto submitted = invoke("skills_submit_to_community", id_args(id));
  ASSERT_TRUE(submitted) << rejection(submitted);
  std::vector<std::string> reply_keys;
  for (const auto& [key, value] : submitted->items()) reply_keys.push_back(key);
  EXPECT_EQ(reply_keys, (std::vector<std::string>{"skill_id", "submitted_at"}));
  EXPECT_EQ((*submitted)["skill_id"], id);
  EXPECT_GE((*submitted)["submitted_at"].get<std::uint64_t>(), before);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const OrderedJson body = OrderedJson::parse(requests[0].body);
  std::vector<std::string> keys, spec_keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  for (const auto& [key, value] : body["spec"].items()) spec_keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "source", "spec"}));
  EXPECT_EQ(spec_keys, (std::vector<std::string>{"createdAt", "createdBy", "description", "id", "inputSchema",
                                                 "language", "name", "outputSchema", "problemStatement", "tags"}));
  EXPECT_EQ(body["schemaVersion"], 1);
  EXPECT_EQ(body["source"], "print(1)");
  EXPECT_EQ(body["spec"]["id"], id);

  auto state = invoke("skills_get", id_args(id));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"]["status"], "submitted");
  EXPECT_EQ((*state)["state"]["submittedAt"], (*submitted)["submitted_at"]);
}

TEST_F(AuthoredSkillFlow, ARefusingServiceAClosedPortOrAMissingCurlLeaveTheSkillAsItWas) {
  test::LoopbackTlsServer refusing(
      [](test::ServerExchange& ex) { ex.send_whole(500, "text/html", "<h1>broken</h1>\n__HTTP_STATUS__:200"); });
  test::TrustedCa trust(refusing.ca_pem());
  std::uint16_t closed_port = 0;
  {
    test::LoopbackTlsServer gone([](test::ServerExchange&) {});
    closed_port = gone.port();
  }
  const std::string id = ready_skill();
  const std::string state_before = test::read_text_file(state_file(id));

  struct Case {
    std::string endpoint;
    std::optional<std::string> curl_program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {refusing.url("/submit"), std::nullopt, "io: submit http 500"},
      {"https://127.0.0.1:" + std::to_string(closed_port) + "/submit", std::nullopt, "io: submit curl exit Some(7): "},
      {refusing.url("/submit"), "/nonexistent/curl", "io: curl spawn: "},
  };
  for (const Case& c : cases) {
    test::ScopedEnv endpoint("ZORVIK_SKILL_SUBMISSION_ENDPOINT", c.endpoint);
    if (c.curl_program) model::test_seams::set_curl_program(c.curl_program);
    const std::string got = rejection(invoke("skills_submit_to_community", id_args(id)));
    model::test_seams::set_curl_program(std::nullopt);
    // A message ending in ": " is followed by curl's or the system's own words.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    EXPECT_EQ(test::read_text_file(state_file(id)), state_before) << c.error;
  }
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(AuthoredSkillFlow, AddressesThatAreNotHttpsUrlsOrNotConfiguredStartNoCurl) {
  const std::string id = ready_skill();
  const std::string state_before = test::read_text_file(state_file(id));
  test::CurlStub curl;
  struct Case {
    std::optional<std::string> endpoint, web_api;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"-K/tmp/x", std::nullopt, "invalid: the skill-submission address is not an https: URL"},
      {"file:///etc/passwd", std::nullopt, "invalid: the skill-submission address is not an https: URL"},
      {"http://127.0.0.1:9/submit", std::nullopt, "invalid: the skill-submission address is not an https: URL"},
      {std::nullopt, "--output=/tmp/x", "invalid: the skill-submission address is not an https: URL"},
      {std::nullopt, std::nullopt,
       "io: the skill-submission service (ZORVIK_SKILL_SUBMISSION_ENDPOINT or ZORVIK_WEB_API_URL) is not "
       "configured in this installation"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv endpoint("ZORVIK_SKILL_SUBMISSION_ENDPOINT", c.endpoint);
    test::ScopedEnv web_api("ZORVIK_WEB_API_URL", c.web_api);
    EXPECT_EQ(rejection(invoke("skills_submit_to_community", id_args(id))), c.error);
  }
  EXPECT_EQ(curl.calls(), 0);
  EXPECT_EQ(test::read_text_file(state_file(id)), state_before);

  // The web API's address gives the default path, and the address reaches curl only after --url.
  test::ScopedEnv web_api("ZORVIK_WEB_API_URL", "https://api.invalid/");
  curl.reply("{}\n__HTTP_STATUS__:201");
  ASSERT_TRUE(invoke("skills_submit_to_community", id_args(id)));
  ASSERT_EQ(curl.calls(), 1);
  const auto argv = curl.call(1).argv;
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 2], "--url");
  EXPECT_EQ(argv.back(), "https://api.invalid/api/zorvik/skill-submissions");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "=https"), argv.end());
}

}  // namespace
}  // namespace zorvik::app
