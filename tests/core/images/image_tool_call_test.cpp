// image.create, image.edit and image.remix through the broker's entry against the loopback
// images endpoint, run by the real curl with the account token from the private Secret Service:
// the requests as the proxy receives them, the answers the assistant gets, the token kept off
// every command line, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/broker/toolcall_fixture.h"
#include "core/images/image_home.h"
#include "core/images/image_request.h"
#include "support/secret_session.h"

namespace zorvik::images {
namespace {

namespace fs = std::filesystem;

// The tests share one flow: script an answer on proxy, make the call through the inherited broker
// entry, then compare what the proxy recorded with the result and with the files below out.
class ImageToolCalls : public broker::ToolCallHome {
 protected:
  // Optional so that SetUp can start it after the base fixture has set up, and TearDown can end it
  // before the base fixture is taken down.
  std::optional<test::AccountCredentialTurn> account;
  test::ImageProxyStandIn proxy;
  fs::path out;

  // The order matters: the base fixture comes first, then the account turn, and only then is the
  // token saved that the requests must carry. The out folder is made here because an output
  // directory that does not exist is refused.
  void SetUp() override {
    const auto session = test::private_session_dir();
    if (!session) return;
    broker::ToolCallHome::SetUp();
    account.emplace();
    auto saved = foundation::save_account_credential("tenant-7f3a", kToken);
    ASSERT_TRUE(saved) << saved.error().message;
    out = home.path() / "out";
    fs::create_directory(out);
  }
  // Clears the time limit first, so that the short one set by the stalled-proxy test cannot reach
  // a later test; the rest is undone in the reverse order of SetUp.
  void TearDown() override {
    test_seams::set_image_max_time(std::nullopt);
    account.reset();
    broker::ToolCallHome::TearDown();
  }

  // Flattens an outcome to one string: "code: message" for a refusal, otherwise which kind of
  // success it was. A call that wrongly succeeds then shows up as "completed" or "held" in the
  // failed comparison.
  std::string error_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    return std::get_if<broker::CallResult>(&*outcome) ? "completed" : "held";
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are in the file
  // before the path is handed out. Binary mode keeps them unchanged.
  fs::path input(const std::string& name, const std::string& bytes) const {
    const auto path = home.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

std::string b64(std::string_view bytes) { return base64::encode(bytes, base64::Form::standard); }

TEST_F(ImageToolCalls, CreateSendsTheTrimmedPromptWithTheStoredTokenAndNeverWritesTwice) {
  // The eight bytes of the PNG signature and twelve of text, so the "bytes" field expected below
  // is 20.
  const std::string image = "\x89PNG\r\n\x1a\n the lantern";
  proxy.answer(
      200, test::ImageProxyStandIn::ok_body(
               image, {{"credits_used", 3}, {"request_id", "req-1"}, {"version", "v2"}, {"content_violation", false}}));
  const fs::path target = out / "cat.png";
  // The blanks around the prompt and the path are deliberate: the body must carry "cat" and the
  // file must land exactly at target.
  const Json args = {{"prompt", " cat "}, {"outputPath", "  " + target.string() + " "}, {"aspectRatio", "1:1"}};
  const Json output = completed("image.create", args);

  const auto requests = proxy.requests();
  // Stops the test here on a wrong count, since the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /v1/images/create");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Compared as text and not as parsed JSON, which also fixes the key order and the absence of
  // white space.
  EXPECT_EQ(requests[0].body, R"({"aspect_ratio":"1:1","prompt":"cat"})");

  EXPECT_EQ(test::read_text_file(target), image);
  // The whole object is compared, so an extra field would fail: version and content_violation from
  // the proxy's answer must not be passed on. The asset id comes from the image bytes alone, not
  // from the path.
  EXPECT_EQ(output, (Json{{"assetId", "local-file:sha256:" + hex_lower(sha256(image))},
                          {"path", fs::canonical(target).string()},
                          {"operation", "create"},
                          {"bytes", image.size()},
                          {"creditsUsed", 3},
                          {"requestId", "req-1"}}));

  // The same call again is refused before the proxy is asked, and the file stays.
  EXPECT_EQ(error_of("image.create", args), "local_tool_output_exists: " + target.string() +
                                                " already exists; generated images never overwrite a file");
  // Still one request, the one from the first call.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(test::read_text_file(target), image);

  // Two files of the same content are one asset; no request id reads as null.
  proxy.answer(200, test::ImageProxyStandIn::ok_body(image));
  const Json again = completed("image.create", {{"prompt", "cat"}, {"outputPath", (out / "cat2.png").string()}});
  EXPECT_EQ(again["assetId"], output["assetId"]);
  EXPECT_EQ(again["requestId"], nullptr);
  EXPECT_EQ(again["creditsUsed"], nullptr);
}

TEST_F(ImageToolCalls, EditAndRemixSendTheirImagesUnderTheHomeRule) {
  // The bytes 0x01 and 0xff cannot stand as they are in JSON text, so this input shows that the
  // image is sent as base64 of its exact bytes.
  const std::string first = "first \x01\xff image";
  const std::string second = "second image";
  input("in.png", first);
  input("ref2.png", second);

  // Covers "~/" for both input and output, and an upper-case .PNG, which the check of the
  // extension has to accept. The removeBackground flag turns into "background": "transparent" in
  // the request.
  const Json edited = completed("image.edit", {{"prompt", " whiten the background "},
                                               {"inputPath", "~/in.png"},
                                               {"outputPath", "~/out/edit.PNG"},
                                               {"removeBackground", true}});
  EXPECT_EQ(edited["operation"], "edit");
  EXPECT_EQ(edited["path"], fs::canonical(out / "edit.PNG").string());

  // One reference is given relative to the home and one as an absolute path; both must be read,
  // and sent in the order given.
  const Json remixed = completed("image.remix", {{"prompt", "watercolor"},
                                                 {"referencePaths", {"~/in.png", (home.path() / "ref2.png").string()}},
                                                 {"outputPath", (out / "remix.png").string()},
                                                 {"aspectRatio", "3:2"}});
  EXPECT_EQ(remixed["operation"], "remix");

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/images/edit");
  // Parsed before comparing, so here the key order is free, but a missing or additional key still
  // fails.
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"background", "transparent"},
                                                 {"edit_instruction", "whiten the background"},
                                                 {"reference_image", b64(first)}}));
  EXPECT_EQ(requests[1].target, "/v1/images/remix");
  EXPECT_EQ(Json::parse(requests[1].body),
            (Json{{"aspect_ratio", "3:2"}, {"prompt", "watercolor"}, {"reference_images", {b64(first), b64(second)}}}));
}

TEST_F(ImageToolCalls, TheTokenIsOnNoCommandLineAndCurlsTimeLimitEndsAStalledProxy) {
  test_seams::set_image_max_time("2");
  // This answer leaves curl waiting, so the call can end only through the limit set above.
  proxy.answer({200, "", true, nullptr});
  const fs::path target = out / "stalled.png";
  // The call blocks until curl exits, so it runs on its own thread while this one looks at the
  // processes. If an assertion below returns early, the future's destructor waits for the call,
  // which keeps the captured references valid.
  auto pending = std::async(std::launch::async, [&] {
    return error_of("image.create", {{"prompt", "cat"}, {"outputPath", target.string()}});
  });
  // A recorded request proves that curl is running. The command-line checks have to follow at
  // once, before the two seconds are over.
  ASSERT_TRUE(test::wait_until([&] { return !proxy.requests().empty(); }, 10));
  // curl is still waiting for its answer: its command line names the endpoint but not the token.
  EXPECT_FALSE(test::processes_with_command_line("/v1/images/create").empty());
  EXPECT_TRUE(test::processes_with_command_line(kToken).empty());

  // Exit code 28 is curl's own for an operation that timed out.
  const std::string error = pending.get();
  EXPECT_TRUE(error.starts_with("local_tool_network: curl exit Some(28): ")) << error;
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ImageToolCalls, BadPathsAndInputsAreRefusedBeforeAnyRequest) {
  const fs::path existing = input("existing.png", "there");
  const fs::path real = home.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, home.path() / "linked");
  const fs::path large = home.path() / "large.png";
  std::ofstream(large).close();
  // Sets the length to 26 MiB (27,262,976 bytes) without writing the content, which is enough to
  // meet the size refusal.
  fs::resize_file(large, 26ull * 1024 * 1024);
  // A readable first reference, so that the remix case below gets past it and fails on the second,
  // gone.png.
  input("first.png", "first");
  // An acceptable output path for the edit and remix cases, so that only their inputs can be the
  // reason for the refusal.
  const std::string png = (out / "x.png").string();

  struct Case {
    const char* tool;
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"image.create",
       {{"prompt", "cat"}, {"outputPath", existing.string()}},
       "local_tool_output_exists: " + existing.string() + " already exists; generated images never overwrite a file"},
      {"image.create",
       {{"prompt", "cat"}, {"outputPath", R"(~\Pictures\cat.png)"}},
       R"(local_tool_bad_args: "~\\Pictures\\cat.png" must be an absolute or ~-relative path)"},
      {"image.create",
       {{"prompt", "cat"}, {"outputPath", (out / "x.jpg").string()}},
       "local_tool_bad_args: outputPath must end in .png"},
      {"image.create",
       {{"prompt", "cat"}, {"outputPath", (home.path() / "none" / "x.png").string()}},
       "local_tool_bad_args: output directory " + (home.path() / "none").string() + " does not exist"},
      {"image.create",
       {{"prompt", "cat"}, {"outputPath", (home.path() / "linked" / "x.png").string()}},
       "local_tool_bad_args: output directory " + (home.path() / "linked").string() +
           " must be a real directory, not a link"},
      {"image.edit",
       {{"prompt", "blue"}, {"inputPath", "in.png"}, {"outputPath", png}},
       R"(local_tool_bad_args: "in.png" must be an absolute or ~-relative path)"},
      {"image.edit",
       {{"prompt", "blue"}, {"inputPath", large.string()}, {"outputPath", png}},
       "local_tool_input_read_failed: cannot read " + large.string() + ": File too large"},
      {"image.remix",
       {{"prompt", "mix"}, {"referencePaths", {"~/first.png", "~/gone.png"}}, {"outputPath", png}},
       "local_tool_input_read_failed: cannot read " + (home.path() / "gone.png").string() + ": No such file"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.tool, c.args);
    // Only the start is compared, so a message may go on after the expected text.
    EXPECT_TRUE(error.starts_with(c.expected))
        << c.tool << " " << c.args.dump() << "\n expected " << c.expected << "\n      got " << error;
  }
  // Counts connections and not requests, so even one opened without sending anything would fail.
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_FALSE(fs::exists(out / "x.png"));
}

}  // namespace
}  // namespace zorvik::images
