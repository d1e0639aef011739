// Maker-service requests by the real curl: the awaited form against a loopback HTTPS stand-in
// (body on standard input, status split from the answer), the status reading, the detached
// form, which nobody waits for, and the status-only form with its private response file.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/model/account_commands_fixture.h"
#include "core/setup/maker_requests.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

TEST(MakerRequests, TheAwaitedFormSendsTheBodyAndReadsTheStatusAfterTheAnswer) {
  WebApiStandIn api;
  api.answer(201, "line one\nline two");
  auto reply = setup::curl_post_with_status(api.url() + "/api/zorvik/diagnostics", R"({"a":1})", "15");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "line one\nline two");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "POST");
  EXPECT_EQ(api.requests()[0].body, R"({"a":1})");
  EXPECT_EQ(api.requests()[0].header("content-type"), "application/json");
  EXPECT_FALSE(api.requests()[0].has_header("authorization"));

  // Nothing listens there: curl prints 000 and fails, which is an answer of status 0.
  auto refused = setup::curl_post_with_status("https://127.0.0.1:1/x", "{}", "5");
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->status, 0);
  EXPECT_EQ(refused->body, "");
}

TEST(MakerRequests, StatusIsReadFromAfterTheLastLineFeed) {
  const struct {
    std::string output;
    int exit;
    std::optional<int> status;
    std::string body_or_error;
  } cases[] = {
      {"\n200", 0, 200, ""},
      {"204", 0, 204, ""},
      {"a\nb\n201", 0, 201, "a\nb"},
      {"x\n 503 ", 0, 503, "x"},
      {"\n+200", 0, 200, ""},
      {"\n000", 7, 0, ""},
      {"\n70000", 0, std::nullopt, "no HTTP status from curl (exit Some(0))"},
      {"\nabc", 2, std::nullopt, "no HTTP status from curl (exit Some(2))"},
      {"", -1, std::nullopt, "no HTTP status from curl (exit None)"},
  };
  for (const auto& c : cases) {
    auto read = setup::read_status_output(c.output, c.exit);
    if (c.status) {
      ASSERT_TRUE(read.has_value()) << c.output;
      EXPECT_EQ(read->status, *c.status) << c.output;
      EXPECT_EQ(read->body, c.body_or_error) << c.output;
    } else {
      ASSERT_FALSE(read.has_value()) << c.output;
      EXPECT_EQ(read.error(), (Error{"maker_request", c.body_or_error})) << c.output;
    }
  }
}

TEST(MakerRequests, ArgumentListsAreFixedAndTheUrlComesLastUnchanged) {
  EXPECT_EQ(setup::maker_request_arguments("", "8", false),
            (std::vector<std::string>{"-q", "-sS", "--max-time", "8", "-X", "POST", "-H",
                                      "Content-Type: application/json", "--data-binary", "@-", ""}));
  EXPECT_EQ(
      setup::maker_request_arguments("https://h/p", "15", true),
      (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "POST", "-H", "Content-Type: application/json",
                                "--data-binary", "@-", "-w", "\n%{http_code}", "https://h/p"}));
  // The status-only form: the body is never an argument.
  EXPECT_EQ(
      setup::maker_file_request_arguments("https://h/f", "15", "/tmp/r.json"),
      (std::vector<std::string>{"-q", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--max-time", "15",
                                "--data-binary", "@-", "-o", "/tmp/r.json", "-w", "%{http_code}", "https://h/f"}));
}

TEST(MakerRequests, TheDetachedFormReturnsAtOnceAndTheRequestStillArrives) {
  WebApiStandIn api;
  setup::curl_post_detached(api.url() + "/api/zorvik/updates", R"({"v":2})", "10");
  ASSERT_TRUE(wait_until([&] { return api.requests().size() == 1; }, 30));
  EXPECT_EQ(api.requests()[0].body, R"({"v":2})");
}

TEST(MakerRequests, TheStatusOnlyFormReadsTheResponseFromAPrivateFileThatItRemoves) {
  WebApiStandIn api;
  // After the stand-in, whose certificate authority has a file of its own there.
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  api.answer(201, R"({"feedbackId":"f-1"})");
  const std::string body = R"({"body":"the private text of a report"})";
  auto reply = setup::curl_post_status_to_file(api.url() + "/api/zorvik/feedback", body, "15");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->exit_code, 0);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->response, R"({"feedbackId":"f-1"})");
  EXPECT_EQ(reply->error_text, "");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].body, body);
  EXPECT_EQ(api.requests()[0].header("content-type"), "application/json");
  EXPECT_FALSE(api.requests()[0].has_header("authorization"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the response file stays behind";

  // An empty answer writes an empty file; nothing listening is curl's own failure, told by its
  // exit code and error text, with no status.
  api.answer(204, "");
  auto empty = setup::curl_post_status_to_file(api.url() + "/x", "{}", "15");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->response, "");
  auto refused = setup::curl_post_status_to_file("https://127.0.0.1:1/x", "{}", "5");
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(refused->exit_code, 7);
  EXPECT_EQ(refused->status, 0);
  EXPECT_FALSE(refused->error_text.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // No temporary folder to make the file in: nothing is sent.
  ScopedEnv gone("TMPDIR", (tmp.path() / "missing").string());
  auto unmade = setup::curl_post_status_to_file(api.url() + "/x", "{}", "15");
  ASSERT_FALSE(unmade.has_value());
  EXPECT_EQ(unmade.error().code, "maker_request");
  EXPECT_TRUE(unmade.error().message.starts_with("response file: ")) << unmade.error().message;
  EXPECT_EQ(api.requests().size(), 2u);
}

}  // namespace
}  // namespace zorvik::test
