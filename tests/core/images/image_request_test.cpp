// One image operation against the loopback images endpoint, run by the real curl with the
// account token from the private Secret Service: how each reply of the proxy is read, and what
// is refused before anything is read or sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "core/images/image_home.h"
#include "core/images/image_request.h"

namespace zorvik::images {
namespace {

namespace fs = std::filesystem;

using ImageOperation = ImageHome;

// Folds a result into one line, "code: message" for a failure and "ok" for a success, so an
// unexpected success also fails a comparison with an error text.
std::string outcome(const Result<ImageResult>& result) {
  if (!result) return result.error().code + ": " + result.error().message;
  return "ok";
}

// Builds a create request with only the operation, the prompt and the output path. The edit and
// remix helpers below start from it and replace what differs.
ImageRequest create(const fs::path& out_path, std::string prompt = "a lantern") {
  ImageRequest request;
  request.operation = "create";
  request.prompt = std::move(prompt);
  request.outPath = out_path.string();
  return request;
}

TEST_F(ImageOperation, RepliesAreReadAsTheProxyMeantThem) {
  // This note follows the message when the code names a budget or spending limit, and also when
  // the only sign is status 402.
  const std::string budget =
      " (the included image budget is used up; adding budget is a purchase the owner makes in Quillmere account "
      "settings)";
  struct Case {
    const char* reply;
    std::string expected;
  };
  // A reply with only "error" uses that text as both code and message, so "E" with status 500
  // reads "E: E (image backend status 500)". A reply with neither gets the general code and
  // message. Only a true boolean ok counts as success, so the string "true" fails despite its
  // image. "iVBORw=" lacks one of the two padding signs that six characters need.
  const Case cases[] = {
      {R"({"ok":false,"error_code":"spend_cap_reached","message":"M"})", "spend_cap_reached: M" + budget},
      {R"({"ok":false,"error_code":"IMAGE_BUDGET","error":"E"})", "IMAGE_BUDGET: E" + budget},
      {R"({"error":"E","status":500})", "E: E (image backend status 500)"},
      {R"({"status":402})", "image_error: image generation failed" + budget},
      {R"({"status":-1})", "image_error: image generation failed"},
      {R"({"ok":"true","image":"iVBORw=="})", "image_error: image generation failed"},
      {R"(["ok"])", "image_error: image generation failed"},
      {R"({"ok":true,"image":""})", "empty_image: proxy returned no image data"},
      {R"({"ok":true,"image":"iVBORw="})", "decode_failed: bad base64 image: "},
      {"<html>bad gateway</html>", "bad_response: proxy returned non-JSON: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The HTTP status is 200 in every case, so the body alone decides how the reply is read.
    proxy.answer(200, c.reply);
    const auto result = generate_image(create(out / ("fail" + std::to_string(n++) + ".png")));
    const std::string text = outcome(result);
    // Only the start is compared, because some messages go on with details of the decoder or the
    // reply.
    EXPECT_TRUE(text.starts_with(c.expected)) << c.reply << " gave " << text;
  }
  // A failure never leaves a file behind.
  EXPECT_TRUE(fs::is_empty(out));
  // One request per case also shows that a failed generation is not sent again.
  EXPECT_EQ(proxy.requests().size(), std::size(cases));
}

TEST_F(ImageOperation, ASuccessCarriesOnlyWhatTheReplyGivesInItsOwnType) {
  // The extra fields are added to a good reply, and the other members say what the result must
  // hold. An empty optional means that the field was missing or had an unusable type.
  struct Case {
    Json extra;
    std::optional<std::int64_t> credits;
    std::optional<std::string> request_id;
    std::optional<std::string> version;
    bool violation;
  };
  // Credits must be a whole number that fits a signed 64-bit integer: 3.5 is dropped, -2 is kept,
  // and 18446744073709551615 is dropped because the largest such value is 9223372036854775807.
  // None of these mismatches makes the operation fail.
  const Case cases[] = {
      {{{"credits_used", 3.5}, {"request_id", "r-1"}}, std::nullopt, "r-1", std::nullopt, false},
      {{{"credits_used", -2}, {"version", "v7"}, {"content_violation", true}}, -2, std::nullopt, "v7", true},
      {{{"credits_used", 18446744073709551615ull}, {"request_id", 5}, {"content_violation", "yes"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string image = "\x89PNG image " + std::to_string(n);
    proxy.answer(200, test::ImageProxyStandIn::ok_body(image, c.extra));
    // The counter moves on only here, so the image text above and the file name carry the same
    // number.
    const fs::path target = out / ("ok" + std::to_string(n++) + ".png");
    auto result = generate_image(create(target));
    ASSERT_TRUE(result) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(result->operation, "create");
    // The result holds the resolved path, which canonical can give only because the file exists by
    // now.
    EXPECT_EQ(result->path, fs::canonical(target).string());
    EXPECT_EQ(result->creditsUsed, c.credits);
    EXPECT_EQ(result->requestId, c.request_id);
    EXPECT_EQ(result->version, c.version);
    EXPECT_EQ(result->contentViolation, c.violation);
    EXPECT_EQ(test::read_text_file(target), image);
  }
}

TEST_F(ImageOperation, BodyRulesAndInputsAreCheckedBeforeAnythingIsSent) {
  const fs::path first = input("first.png", "first image");
  const fs::path large = home.path() / "large.png";
  std::ofstream(large).close();
  // Growing the empty file to 26 MiB, or 27,262,976 bytes, gives it the size without writing any
  // content.
  fs::resize_file(large, 26ull * 1024 * 1024);
  const fs::path empty = input("empty.png", "");
  // This path shows the order of the checks: if a case using it reports some other error, that
  // check came before the file was read.
  const std::string missing = (home.path() / "missing.png").string();

  // An empty optional leaves the ratio or the image out of the request, as if the caller had not
  // given it.
  auto edit = [&](std::optional<std::string> ratio, std::optional<std::string> image) {
    ImageRequest request = create(out / "edit.png", "make it blue");
    request.operation = "edit";
    request.aspectRatio = std::move(ratio);
    request.imagePath = std::move(image);
    return request;
  };
  auto remix = [&](std::vector<std::string> paths) {
    ImageRequest request = create(out / "remix.png");
    request.operation = "remix";
    request.referencePaths = std::move(paths);
    return request;
  };
  struct Case {
    ImageRequest request;
    std::string expected;
  };
  // The remix with five paths is refused for its count although four of them are missing, so the
  // count is checked before any file is opened. With two paths the count is fine and the missing
  // file is reported. A prompt of only spaces and tabs counts as no prompt.
  const Case cases[] = {
      // The ratio is judged before the operation, on edit too, and before the image is read.
      {edit("4:3", missing),
       "unsupported_aspect_ratio: aspect ratio \"4:3\" is not rendered exactly by the image backend; use one of 1:1, "
       "3:2, 2:3, auto"},
      {edit(std::nullopt, std::nullopt), "bad_args: edit needs --image PATH (the image to edit)"},
      {remix({first.string(), missing, missing, missing, missing}), "bad_args: remix needs 1-4 --ref PATH images"},
      {remix({}), "bad_args: remix needs 1-4 --ref PATH images"},
      {remix({first.string(), missing}), "input_read_failed: cannot read " + missing + ": No such file or directory"},
      {edit(std::nullopt, large.string()), "input_read_failed: cannot read " + large.string() + ": File too large"},
      {edit(std::nullopt, empty.string()), "input_empty: " + empty.string() + " is empty"},
      {create(out / "blank.png", " \t "), "bad_args: create needs a --prompt"},
      {[&] {
         ImageRequest r = create(out / "x.png");
         r.operation = "upscale";
         return r;
       }(),
       "bad_args: unknown operation \"upscale\"; use create|edit|remix"},
      {create("/"), "bad_args: outputPath has no parent directory"},
      {create(home.path() / "nowhere" / "x.png"),
       "bad_args: output directory " + (home.path() / "nowhere").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string text = outcome(generate_image(c.request));
    EXPECT_TRUE(text.starts_with(c.expected)) << "expected " << c.expected << "\n     got " << text;
  }
  // This counts connections and not requests, so the refused cases did not even reach out to the
  // proxy.
  EXPECT_EQ(proxy.connections(), 0);

  // Without a proxy address nothing is read at all: the model calls' not-configured error.
  {
    // The address is removed only within this block. The credential check after it needs the proxy
    // back, or it would stop at this same error.
    test::ScopedEnv no_proxy("ZORVIK_MODEL_PROXY_URL", std::nullopt);
    const std::string text = outcome(generate_image(edit(std::nullopt, missing)));
    EXPECT_TRUE(text.starts_with("parse: The model proxy")) << text;
  }
  // Without the account credential nothing is sent either.
  ASSERT_TRUE(foundation::delete_account_credential());
  // The request is otherwise complete, so the missing credential is the only reason left to refuse
  // it.
  EXPECT_EQ(outcome(generate_image(create(out / "signed-out.png"))),
            "not_signed_in: no Quillmere credentials yet \xE2\x80\x94 finish the setup wizard first");
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(ImageOperation, TheOutputIsANewFileInARealFolderAndNeverReplacesOne) {
  // A folder reached through a link is refused before the request.
  const fs::path real = home.path() / "real";
  fs::create_directory(real);
  // The link leads to a real, usable folder, so the refusal is due to the link itself and not to a
  // missing target.
  fs::create_directory_symlink(real, home.path() / "linked");
  EXPECT_EQ(
      outcome(generate_image(create(home.path() / "linked" / "a.png"))),
      "bad_args: output directory " + (home.path() / "linked").string() + " must be a real directory, not a link");
  EXPECT_EQ(proxy.connections(), 0);

  // A file that another writer creates while the image is generating stays as it was.
  const fs::path theirs = out / "theirs.png";
  // The callback creates the file while the proxy handles the request. The name is still free when
  // the operation starts, so a check made only at the start would miss it, and the final write
  // itself must refuse an existing name.
  proxy.answer(
      {200, test::ImageProxyStandIn::ok_body("mine"), false, [theirs] { std::ofstream(theirs) << "their content"; }});
  EXPECT_EQ(outcome(generate_image(create(theirs))),
            "output_exists: " + theirs.string() +
                " was created while the image was generating; generated images never overwrite a file");
  EXPECT_EQ(test::read_text_file(theirs), "their content");

  // A link put in place meanwhile is not followed either.
  const fs::path victim = home.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  const fs::path link = out / "link.png";
  // The link points to an existing file. Opening it in the ordinary way for writing would put the
  // image into victim.txt, so both the error and the unchanged content are checked.
  proxy.answer({200, test::ImageProxyStandIn::ok_body("mine"), false, [&] { fs::create_symlink(victim, link); }});
  EXPECT_TRUE(outcome(generate_image(create(link))).starts_with("output_exists: "));
  EXPECT_EQ(test::read_text_file(victim), "keep");

  // The new file has the user's usual mode.
  const mode_t old_mask = ::umask(022);
  proxy.answer(200, test::ImageProxyStandIn::ok_body("mine"));
  auto made = generate_image(create(out / "mine.png"));
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  // The usual 0666 for a new file without the mask 022 gives 0644. A file left with a private mode
  // such as 0600 would fail here.
  EXPECT_EQ(test::mode_of(out / "mine.png"), 0644u);
}

}  // namespace
}  // namespace zorvik::images
