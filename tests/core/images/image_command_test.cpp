// image_generate_cmd as the command router runs it: the one-time context grant claimed before
// anything else, the claim marker's rules, and the default output folder, against the loopback
// images endpoint with the account token from the private Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "core/context/context_grants.h"
#include "core/images/commands.h"
#include "core/images/image_home.h"

namespace zorvik::images {
namespace {

namespace fs = std::filesystem;

const std::string kHash(64, 'a');
const std::string kUpperHash = std::string(63, 'B') + "C";

class ImageCommand : public ImageHome {
 protected:
  fs::path grants() const { return home.path() / ".zorvik-studio" / "context-grants"; }

  // A grant file as the instruction context writes it, with the times given.
  void grant(const std::string& file_hash, const std::string& action, std::uint64_t issued, std::uint64_t expires,
             const std::string& written_hash = "") const {
    fs::create_directories(grants());
    const Json record = {{"contextHash", written_hash.empty() ? file_hash : written_hash},
                         {"action", action},
                         {"issuedAt", issued},
                         {"expiresAt", expires}};
    std::ofstream(grants() / (file_hash + ".json")) << record.dump();
  }
  void grant(const std::string& action) const { grant(kHash, action, unix_now_secs() - 1, unix_now_secs() + 299); }
  fs::path grant_file(const std::string& hash = kHash) const { return grants() / (hash + ".json"); }

  // The marker of a claim that never finished, last written `age` seconds ago.
  void marker(std::chrono::seconds age) const {
    const fs::path path = grants() / ("." + kHash + ".claimed");
    std::ofstream(path).close();
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  Json request(const std::optional<std::string>& hash, const std::string& operation = "create") const {
    Json req = {{"operation", operation}, {"prompt", "a lantern"}, {"outPath", (out / "lantern.png").string()}};
    if (hash) req["contextHash"] = *hash;
    return req;
  }
  std::string run(const Json& req) const {
    const Json args = {{"req", req}};
    const auto outcome =
        image_generate_cmd_body(foundation::CommandRequest{"image_generate_cmd", args, "main", nullptr});
    return json_text(outcome ? *outcome : outcome.error());
  }
  std::string succeeded() const {
    return json_text(OrderedJson{{"ok", true},
                                 {"operation", "create"},
                                 {"path", (fs::canonical(out) / "lantern.png").string()},
                                 {"creditsUsed", nullptr},
                                 {"version", nullptr},
                                 {"contentViolation", false},
                                 {"requestId", nullptr}});
  }
  static std::string refused(std::string_view message) {
    return json_text(OrderedJson{{"kind", "approval_required"}, {"message", message}});
  }
  void clear_output() const { fs::remove(out / "lantern.png"); }
};

constexpr std::string_view kMissing = "context grant is missing, expired, already used, or does not authorize ";

TEST_F(ImageCommand, TheGrantIsClaimedOnceForItsOwnActionAndHash) {
  {
    // Without a hash nothing is read: not even the missing home folder is noticed.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(run(request(std::nullopt)),
              refused("image generation requires the active Quillmere context authorization hash"));
  }
  EXPECT_EQ(run(request(std::string(63, 'a'))), refused("invalid context hash"));

  grant("image.create");
  EXPECT_EQ(run(request(kHash)), succeeded());
  EXPECT_FALSE(fs::exists(grant_file()));
  clear_output();
  EXPECT_EQ(run(request(kHash)), refused(std::string(kMissing) + "image.create"));

  // A grant for an edit is used up by a create that it does not authorize.
  grant("image.edit");
  EXPECT_EQ(run(request(kHash)), refused(std::string(kMissing) + "image.create"));
  EXPECT_FALSE(fs::exists(grant_file()));

  // An upper-case hash names its file as given and must be written in the same case.
  const auto now = unix_now_secs();
  grant(kUpperHash, "image.create", now, now + 300);
  EXPECT_EQ(run(request(kUpperHash)), succeeded());
  clear_output();
  grant(kUpperHash, "image.create", now, now + 300, std::string(63, 'b') + "c");
  EXPECT_EQ(run(request(kUpperHash)), refused(std::string(kMissing) + "image.create"));

  // A valid grant is used up by a request that fails afterwards.
  grant("image.create");
  Json bad_ratio = request(kHash);
  bad_ratio["aspectRatio"] = "4:3";
  EXPECT_EQ(
      run(bad_ratio),
      R"({"kind":"unsupported_aspect_ratio","message":"aspect ratio \"4:3\" is not rendered exactly by the image )"
      R"(backend; use one of 1:1, 3:2, 2:3, auto"})");
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(fs::is_empty(grants())) << "a claim marker was left behind";
}

TEST_F(ImageCommand, TheGrantHoldsFromItsIssueThroughItsExpirySecond) {
  // Starting early in a second keeps the claim within the second the grant names.
  const auto next = std::chrono::system_clock::time_point(std::chrono::seconds(unix_now_secs() + 1));
  std::this_thread::sleep_until(next + std::chrono::milliseconds(20));
  const auto now = unix_now_secs();
  grant(kHash, "image.create", now - 300, now);
  EXPECT_EQ(run(request(kHash)), succeeded());
  clear_output();
  grant(kHash, "image.create", now + 1, now + 301);
  EXPECT_EQ(run(request(kHash)), refused(std::string(kMissing) + "image.create"));
  EXPECT_FALSE(fs::exists(grant_file()));
}

TEST_F(ImageCommand, AnUnfinishedClaimBlocksItsHashUntilItIsStale) {
  grant("image.create");
  marker(std::chrono::seconds(200));
  EXPECT_EQ(run(request(kHash)), refused(std::string(kMissing) + "image.create"));
  EXPECT_TRUE(fs::exists(grant_file())) << "a blocked claim used the grant up";

  marker(std::chrono::seconds(301));
  EXPECT_EQ(run(request(kHash)), succeeded());
  EXPECT_TRUE(fs::is_empty(grants()));

  // A marker that is not a plain file blocks whatever its age.
  grant("image.create");
  fs::create_directory(grants() / ("." + kHash + ".claimed"));
  EXPECT_EQ(run(request(kHash)), refused(std::string(kMissing) + "image.create"));
  EXPECT_TRUE(fs::exists(grant_file()));
}

TEST_F(ImageCommand, WithoutAnOutputPathTheImageGoesToThePrivateImagesFolder) {
  grant("image.create");
  Json req = request(kHash);
  req.erase("outPath");
  const Json answer = Json::parse(run(req));
  const fs::path folder = home.path() / ".zorvik-studio" / "images";
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const fs::path written = answer["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), fs::canonical(folder));
  EXPECT_TRUE(written.filename().string().starts_with("quillmere-image-"));
  EXPECT_EQ(written.extension(), ".png");
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::read_text_file(written), "\x89PNG");
}

TEST_F(ImageCommand, AnUnreadableRequestIsTheShellsArgumentErrorAndClaimsNothing) {
  grant("image.create");
  for (const Json& req : {Json{{"prompt", "cat"}, {"contextHash", kHash}},
                          Json{{"operation", "create"}, {"removeBackground", "yes"}, {"contextHash", kHash}},
                          Json{{"operation", "create"}, {"referencePaths", "a.png"}, {"contextHash", kHash}}}) {
    EXPECT_TRUE(run(req).starts_with("\"invalid args `req` for command `image_generate_cmd`: ")) << run(req);
  }
  EXPECT_TRUE(fs::exists(grant_file()));
  EXPECT_EQ(proxy.connections(), 0);
}

}  // namespace
}  // namespace zorvik::images
