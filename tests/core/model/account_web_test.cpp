// The account's web sign-in claim against a loopback HTTPS stand-in for the auth service, run by
// the real curl, with a recording stand-in for the desktop's launch handler: the claim as read,
// which addresses ever reach the handler, and that a handler which never returns is ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/foundation/local_tool_credentials.h"
#include "core/model/account_commands_fixture.h"
#include "core/model/account_web.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik {
namespace {

using test::outcome_text;
using test::run_model_command;

// Records its arguments (one line per start: their count, then each) and exits with the code in
// "exit".
class OpenerStub {
 public:
  OpenerStub() {
    const auto path = dir_.path() / "gio";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "dir='" << dir_.path().string() << "'\n"
                        << "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" >> \"$dir/opened\"\n"
                        << "exit $(cat \"$dir/exit\" 2>/dev/null || echo 0)\n";
    ::chmod(path.c_str(), 0700);
    model::test_seams::set_opener_program(path.string());
  }
  ~OpenerStub() { model::test_seams::set_opener_program(std::nullopt); }
  OpenerStub(const OpenerStub&) = delete;
  OpenerStub& operator=(const OpenerStub&) = delete;

  void exit_with(int code) { std::ofstream(dir_.path() / "exit") << code; }
  std::string opened() const { return test::read_text_file(dir_.path() / "opened"); }

 private:
  test::TempDir dir_;
};

class AccountWebOpen : public test::AccountCredentialTest {
 protected:
  void SetUp() override {
    test::AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential("tenant-1", "bearer-token-0123456789").has_value());
  }
  test::WebApiStandIn api;
  OpenerStub opener;
};

TEST_F(AccountWebOpen, MintsTheClaimAndOpensItsPageWhole) {
  // Characters a command interpreter would act on reach the opener as one argument.
  const std::string url = "https://web.maker.test/claim?t=a&b=|c;$(x)";
  api.answer(200, R"({"claimUrl":")" + url + R"(","claimToken":"ct-1","expiresAt":-5,"tenantId":"tenant-1"})");
  EXPECT_EQ(outcome_text(run_model_command("account_web_open")),
            R"({"claimUrl":")" + url + R"(","claimToken":"ct-1","expiresAt":-5,"tenantId":"tenant-1"})");
  EXPECT_EQ(opener.opened(), "2|open|" + url + "\n");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "POST");
  EXPECT_EQ(api.requests()[0].target, "/api/zorvik/auth/claim/mint");
  EXPECT_EQ(api.requests()[0].body, "{}");
  EXPECT_EQ(api.requests()[0].header("authorization"), "Bearer bearer-token-0123456789");
}

TEST_F(AccountWebOpen, UnusableExpiryAndTenantFallBack) {
  for (const char* extra : {"", R"(,"expiresAt":"5")", R"(,"expiresAt":1.5)", R"(,"expiresAt":null,"tenantId":7)",
                            R"(,"expiresAt":9223372036854775808)"}) {
    api.answer(200, std::string(R"({"claimUrl":"https://w.test/c","claimToken":"t")") + extra + "}");
    EXPECT_EQ(outcome_text(run_model_command("account_web_open")),
              R"({"claimUrl":"https://w.test/c","claimToken":"t","expiresAt":0,"tenantId":""})")
        << extra;
  }
}

TEST_F(AccountWebOpen, AnIncompleteClaimOpensNothing) {
  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {200, "[]", "missing claimUrl in mint response"},
      {200, R"({"claimUrl":7,"claimToken":"t"})", "missing claimUrl in mint response"},
      {200, R"({"claimUrl":"https://w.test/c"})", "missing claimToken in mint response"},
      {200, R"({"error":"claims paused","claimUrl":"https://w.test/c","claimToken":"t"})", "claims paused"},
      {403, R"({"error":"forbidden"})", "HTTP 403: forbidden"},
  };
  for (const auto& c : cases) {
    api.answer(c.status, c.body);
    auto got = run_model_command("account_web_open");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error()["kind"], "upstream");
    EXPECT_EQ(got.error()["message"], c.message);
  }
  api.answer(200, "<html>");
  auto got = run_model_command("account_web_open");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error()["message"].get<std::string>().starts_with("parse mint response: ")) << outcome_text(got);
  EXPECT_TRUE(got.error()["message"].get<std::string>().ends_with("; raw=<html>")) << outcome_text(got);
  EXPECT_EQ(opener.opened(), "");
}

// Only an https: page is ever handed to the opener; the claim itself still reaches the page.
TEST_F(AccountWebOpen, AnAddressThatIsNotAWebPageIsNeverOpened) {
  for (const char* url : {"file:///etc/passwd", "http://w.test/c", "/usr/bin/xterm", "javascript:alert(1)",
                          "zorvik-studio://send?text=x", "https:///no-host"}) {
    api.answer(200, std::string(R"({"claimUrl":")") + url + R"(","claimToken":"t"})");
    testing::internal::CaptureStderr();
    auto got = run_model_command("account_web_open");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << outcome_text(got);
    EXPECT_EQ((*got)["claimUrl"], url);
    EXPECT_TRUE(err.starts_with("[account_web_open] failed to open browser: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(opener.opened(), "");
}

TEST_F(AccountWebOpen, AnOpenerThatFailsLeavesOneLineAndTheClaim) {
  api.answer(200, R"({"claimUrl":"https://w.test/c","claimToken":"t"})");
  opener.exit_with(3);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_model_command("account_web_open").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[account_web_open] failed to open browser: OS launch handler exited with exit code: 3\n");

  model::test_seams::set_opener_program("/nonexistent/gio");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_model_command("account_web_open").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[account_web_open] failed to open browser: OS launch handler: No such file or directory\n");
}

// A handler that waits on what it started (as xdg-open does on a browser without a desktop) holds
// the command only for its time limit, and nothing it started outlives the answer.
TEST_F(AccountWebOpen, AHandlerThatNeverReturnsIsEndedAtItsLimit) {
  api.answer(200, R"({"claimUrl":"https://w.test/c","claimToken":"t"})");
  const test::TempDir bin;
  const auto pid_file = bin.path() / "hang.pid";
  const auto hangs = bin.path() / "hangs";
  std::ofstream(hangs) << "#!/bin/sh\nsleep 60 & echo $! > '" << pid_file.string() << "'; wait\n";
  ::chmod(hangs.c_str(), 0700);
  model::test_seams::set_opener_program(hangs.string(), std::chrono::seconds(1));
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_model_command("account_web_open").has_value());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[account_web_open] failed to open browser: OS launch handler did not exit within 1 seconds\n");
  EXPECT_LT(took, std::chrono::seconds(4));
  const auto pid_text = test::wait_for_file_text(pid_file, "\n", 1);
  ASSERT_TRUE(pid_text);
  EXPECT_TRUE(test::ends_within(std::stoi(*pid_text), std::chrono::seconds(2)));
}

}  // namespace
}  // namespace zorvik
