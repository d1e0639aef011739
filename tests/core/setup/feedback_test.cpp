// Feedback through its page command, by the real curl against the loopback web API: the field
// checks (nothing is sent for a refused one), the body as the service receives it, the service's
// statuses as receipts or typed rejections, curl's own failure, the missing address, and a link
// planted under the old fixed response name that curl must not write through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/version.h"
#include "core/model/account_commands_fixture.h"
#include "core/model/curl_model_transport.h"
#include "core/setup/feedback.h"
#include "core/setup/setup_commands_fixture.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Joins `times` copies of `piece`. With the two-byte letter used below, repeat(e, 100) is 100
// characters in 200 bytes, which is how the limit cases tell characters from bytes. Zero or fewer
// times gives an empty text.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The fields sit one level down, under the single argument "args" that the command takes. Optional
// fields are therefore added through args["args"], as the body test does.
Json feedback_args(std::string kind, std::string title, std::string body) {
  return {{"args", {{"kind", kind}, {"title", title}, {"body", body}}}};
}

TEST(Feedback, FieldChecksRefuseBeforeAnythingIsSent) {
  WebApiStandIn api;
  api.answer(201, R"({"feedbackId":"fb-1","savedAt":"2026-12-18T10:00:00Z"})");
  const std::string e = "\u00e9";  // two bytes, one character
  // The kind is trimmed and lowercased before it is matched. Lengths are counted in characters
  // after trimming: 100 two-byte letters with two blanks on each side pass as a title, 101 do not.
  // The arguments may also come as an array in the order kind, title, body, with three to five
  // elements.
  const struct {
    Json args;
    std::string rejection;  // empty: accepted
  } cases[] = {
      {feedback_args(" Bug ", "t", "b"), ""},
      {feedback_args("FEATURE", "t", "b"), ""},
      {feedback_args("bugs", "t", "b"),
       R"({"kind":"invalid_input","message":"kind: must be bug, feature, enhancement, or other"})"},
      {feedback_args("", "t", "b"),
       R"({"kind":"invalid_input","message":"kind: must be bug, feature, enhancement, or other"})"},
      {feedback_args("other", "  " + repeat(e, 100) + "  ", "b"), ""},
      {feedback_args("other", repeat(e, 101), "b"),
       R"({"kind":"invalid_input","message":"title: max 100 characters"})"},
      {feedback_args("other", " \t ", "b"), R"({"kind":"invalid_input","message":"title: required"})"},
      {feedback_args("other", "t", repeat(e, 4000)), ""},
      {feedback_args("other", "t", repeat(e, 4001)),
       R"({"kind":"invalid_input","message":"body: max 4000 characters"})"},
      {feedback_args("other", "t", "\n"), R"({"kind":"invalid_input","message":"body: required"})"},
      {{{"args", {"bug", "t", "b"}}}, ""},
      {{{"args", {"bug", "t"}}},
       R"("invalid args `args` for command `submit_feedback`: invalid length 2 for SubmitFeedbackArgs, expected 3 to 5 elements")"},
      {{{"args", {"bug", "t", "b", nullptr, nullptr, "x"}}},
       R"("invalid args `args` for command `submit_feedback`: invalid length 6 for SubmitFeedbackArgs, expected 3 to 5 elements")"},
      {{{"args", {{"kind", "bug"}, {"title", 5}, {"body", "b"}}}}, "invalid args `args`"},
      {Json::object(), R"("command submit_feedback missing required key args")"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto outcome = run_setup_command("submit_feedback", c.args);
    if (c.rejection.empty()) {
      ASSERT_TRUE(outcome.has_value()) << c.args.dump() << " " << setup_outcome_text(outcome);
      EXPECT_EQ(setup_outcome_text(outcome), R"({"feedback_id":"fb-1","saved_at":"2026-12-18T10:00:00Z"})");
      ++sent;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.args.dump();
      // The expected text needs only to occur in the outcome, so the row with a number for its
      // title can name just the start of the dispatcher's message.
      EXPECT_NE(setup_outcome_text(outcome).find(c.rejection), std::string::npos)
          << c.args.dump() << " " << setup_outcome_text(outcome);
    }
    EXPECT_EQ(api.requests().size(), sent) << c.args.dump();
  }
  ASSERT_FALSE(api.requests().empty());
  EXPECT_EQ(api.requests()[0].target, "/api/zorvik/feedback");
  EXPECT_EQ(Json::parse(api.requests()[0].body)["kind"], "bug");
  EXPECT_EQ(Json::parse(api.requests()[2].body)["title"], repeat(e, 100));
}

TEST(Feedback, TheBodyCarriesTheTrimmedTextAndTheOptionalFieldsUnchanged) {
  WebApiStandIn api;
  api.answer(201, R"({"feedbackId":"fb-2"})");
  Json args = feedback_args("enhancement", "  A title ", " Some text\n");
  args["args"]["contact"] = "  me@example.test ";
  args["args"]["tenant_id"] = " t-1";
  // An unknown field must neither refuse the call nor reach the service: the exact body expected
  // below has no place for it.
  args["args"]["ignored"] = true;
  ASSERT_TRUE(run_setup_command("submit_feedback", args));
  ASSERT_TRUE(run_setup_command("submit_feedback", feedback_args("bug", "t", "b")));
  ASSERT_EQ(api.requests().size(), 2u);
  // The whole body is compared as text, so an extra or renamed key fails too. Title and body
  // arrive trimmed, contact and tenant keep their blanks, and tenant_id travels as tenantId.
  EXPECT_EQ(api.requests()[0].body, json_text(Json{{"appVersion", std::string(kAppVersion)},
                                                   {"body", "Some text"},
                                                   {"contact", "  me@example.test "},
                                                   {"kind", "enhancement"},
                                                   {"osVersion", platform::os_version_text()},
                                                   {"tenantId", " t-1"},
                                                   {"title", "A title"}}));
  const Json bare = Json::parse(api.requests()[1].body);
  // Optional fields that were not given are sent as null.
  EXPECT_EQ(bare["contact"], nullptr);
  EXPECT_EQ(bare["tenantId"], nullptr);
  EXPECT_FALSE(api.requests()[0].has_header("authorization"));
}

TEST(Feedback, TheServiceStatusChoosesTheReceiptOrTheRejection) {
  WebApiStandIn api;
  // Longer than the 500 characters a message keeps of the service's answer, so the 404 row shows
  // the cut: its expected text closes right after the 500th letter.
  const std::string long_answer = repeat("x", 600);
  // 200 and 201 give a receipt, and a body that is JSON but no object leaves both its fields
  // empty. The empty body of 204 is not JSON, so it ends as network_failed. 429 has a kind of its
  // own, apart from the client_error of 404.
  const struct {
    int status;
    std::string body;
    std::string outcome;
  } cases[] = {
      {201, R"({"feedbackId":"fb-7","savedAt":"2026-12-18T10:00:00Z"})",
       R"({"feedback_id":"fb-7","saved_at":"2026-12-18T10:00:00Z"})"},
      {200, R"([1])", R"({"feedback_id":"","saved_at":""})"},
      {204, "",
       R"({"kind":"network_failed","message":"couldn't reach the feedback service: malformed server response: )"},
      {429, "slow down", R"({"kind":"rate_limited","message":"feedback service returned HTTP 429: slow down"})"},
      {404, long_answer,
       R"({"kind":"client_error","message":"feedback service returned HTTP 404: )" + repeat("x", 500) + R"("})"},
      {503, " busy ", R"({"kind":"server_error","message":"feedback service returned HTTP 503:  busy "})"},
      {302, "", R"({"kind":"unexpected_status","message":"feedback service returned HTTP 302: "})"},
  };
  for (const auto& c : cases) {
    api.answer(c.status, c.body);
    auto outcome = run_setup_command("submit_feedback", feedback_args("bug", "t", "b"));
    EXPECT_EQ(outcome.has_value(), c.status == 201 || c.status == 200) << c.status;
    // Only the beginning is compared, because the 204 message goes on with details of the parse
    // failure that the table leaves open.
    EXPECT_TRUE(setup_outcome_text(outcome).starts_with(c.outcome)) << setup_outcome_text(outcome);
  }
}

TEST(Feedback, CurlFailingAndAMissingAddressAreNetworkFailures) {
  WebApiStandIn api;
  {
    // A curl that reads the body, then gives up as a timed-out one does.
    TempDir bin;
    const fs::path program = bin.path() / "curl";
    // The script copies its whole standard input into a file beside it before it fails, which
    // gives the test the body to look at and lets the writer finish. 28 is curl's exit code for a
    // timeout.
    write_file(program, "#!/bin/sh\ncat > \"" + (bin.path() / "stdin").string() +
                            "\"\necho 'curl: (28) Operation timed out after 15001 milliseconds with 0 bytes "
                            "received' >&2\nexit 28\n");
    // The file has just been written as plain text and cannot be started until its owner may
    // execute it.
    fs::permissions(program, fs::perms::owner_all);
    model::test_seams::set_curl_program(program.string());
    auto timed_out = run_setup_command("submit_feedback", feedback_args("bug", "t", "b"));
    // Taken back before the first ASSERT, which could leave the test early; otherwise later
    // requests in this process would still be pointed at a script whose folder is gone.
    model::test_seams::set_curl_program(std::nullopt);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(
        setup_outcome_text(timed_out),
        R"({"kind":"network_failed","message":"couldn't reach the feedback service: curl exit Some(28): )"
        R"(curl: (28) Operation timed out after 15001 milliseconds with 0 bytes received. Try again in a minute."})");
    // The text went on standard input, never on curl's command line.
    EXPECT_EQ(Json::parse(read_text_file(bin.path() / "stdin"))["body"], "b");
  }
  ScopedEnv no_api("ZORVIK_WEB_API_URL", std::nullopt);
  auto unconfigured = run_setup_command("submit_feedback", feedback_args("bug", "t", "b"));
  EXPECT_EQ(setup_outcome_text(unconfigured),
            R"({"kind":"network_failed","message":"couldn't reach the feedback service: the web API )"
            R"((ZORVIK_WEB_API_URL) is not configured in this installation. Try again in a minute."})");
  // Neither call came here: the first ran the script in curl's place, and the second had no
  // address to go to.
  EXPECT_TRUE(api.requests().empty());
}

// Another local user could plant a link under the fixed name the response once had; curl never
// writes there, so the file it points at stays as it was.
TEST(Feedback, ALinkPlantedUnderTheOldResponseNameIsNotWrittenThrough) {
  TempDir home;
  WebApiStandIn api;
  api.answer(201, R"({"feedbackId":"fb-9","savedAt":"now"})");
  const fs::path target = home.path() / "precious.txt";
  write_file(target, "keep me");
  const fs::path planted = fs::temp_directory_path() / "zorvik-feedback-response.json";
  std::error_code error;
  // symlink_status looks at the name itself, so a link that leads nowhere also counts as existing.
  // The temporary folder is shared, and the test skips itself rather than replace something it did
  // not make.
  if (fs::exists(fs::symlink_status(planted, error))) GTEST_SKIP() << planted << " exists already";
  fs::create_symlink(target, planted);
  auto outcome = run_setup_command("submit_feedback", feedback_args("bug", "t", "b"));
  // Done before the first ASSERT, so that a failed one does not leave the link behind in the
  // shared folder. fs::remove deletes the link and not the file it points at.
  fs::remove(planted, error);
  ASSERT_TRUE(outcome.has_value()) << setup_outcome_text(outcome);
  EXPECT_EQ((*outcome)["feedback_id"], "fb-9");
  // A response written through the link would have replaced this text with the service's JSON.
  EXPECT_EQ(read_text_file(target), "keep me");
}

}  // namespace
}  // namespace zorvik::test
