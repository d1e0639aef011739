// Maker-service requests by the real curl: the awaited form against a loopback HTTPS stand-in
// (body on standard input, status split from the answer), the status reading, and the
// detached form, which nobody waits for.
#include <gtest/gtest.h>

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
            (std::vector<std::string>{"-q", "-sS", "--max-time", "8", "-X", "POST", "-H", "Content-Type: application/json",
                                      "--data-binary", "@-", ""}));
  EXPECT_EQ(setup::maker_request_arguments("https://h/p", "15", true),
            (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-X", "POST", "-H",
                                      "Content-Type: application/json", "--data-binary", "@-", "-w", "\n%{http_code}",
                                      "https://h/p"}));
}

TEST(MakerRequests, TheDetachedFormReturnsAtOnceAndTheRequestStillArrives) {
  WebApiStandIn api;
  setup::curl_post_detached(api.url() + "/api/zorvik/updates", R"({"v":2})", "10");
  ASSERT_TRUE(wait_until([&] { return api.requests().size() == 1; }, 30));
  EXPECT_EQ(api.requests()[0].body, R"({"v":2})");
}

}  // namespace
}  // namespace zorvik::test
