// The profile commands: each field rule, the consent kept across a save, the read-back, and
// a load that tells a missing profile from an unreadable one.
#include "core/authority/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/authority/profile.h"
#include "core/authority/profile_home.h"
#include "support/test_support.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

using ProfileCommands = ProfileHome;

// Only the user name is required. The other fields default to absent, so a table row can spell out
// just the field it is about, and absent stays distinct from an empty string.
SaveProfileArgs args(std::string user, std::optional<std::string> agent = std::nullopt,
                     std::optional<std::string> pronouns = std::nullopt,
                     std::optional<std::string> style = std::nullopt) {
  return {std::move(user), std::move(agent), std::move(pronouns), std::move(style)};
}

// The unit may be several bytes long, so n counts units and not bytes: 80 copies of a four-byte
// emoji make 320 bytes.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(ProfileCommands, EachFieldRule) {
  struct Refused {
    SaveProfileArgs args;
    const char* message;
  };
  // The length rows sit one past each limit: 81, 41, 33 and 41. The others hide a tab, U+0085,
  // U+FEFF, U+200B or DEL inside the text, where trimming the ends cannot remove it. A hex escape
  // runs on through any hex digits after it, so a new row must not put a letter from a to f
  // straight after one.
  const Refused refused[] = {
      {args("   "), "name cannot be empty"},
      {args(repeat("a", 81)), "name must be 80 characters or fewer"},
      {args("Ada\tLovelace"), "name contains control or zero-width characters that aren't allowed"},
      {args("Ada\xC2\x85X"), "name contains control or zero-width characters that aren't allowed"},
      {args("Ada", repeat("b", 41)), "agent name must be 40 characters or fewer"},
      {args("Ada", "Q\xEF\xBB\xBFx"), "agent name contains control or zero-width characters that aren't allowed"},
      {args("Ada", std::nullopt, "she\xE2\x80\x8Bher"),
       "pronouns contains control or zero-width characters that aren't allowed"},
      {args("Ada", std::nullopt, repeat("p", 33)), "pronouns must be 32 characters or fewer"},
      {args("Ada", std::nullopt, std::nullopt, repeat("s", 41)), "style must be 40 characters or fewer"},
      {args("Ada", std::nullopt, std::nullopt, "a\x7f"),
       "style contains control or zero-width characters that aren't allowed"},
  };
  for (const auto& r : refused) {
    auto saved = profile_save(r.args);
    ASSERT_FALSE(saved.has_value()) << r.message;
    EXPECT_EQ(saved.error(), tool_error_new("invalid", r.message));
  }
  EXPECT_FALSE(fs::exists(file()));  // nothing is written for a refused save

  struct Stored {
    SaveProfileArgs args;
    UserProfile user;
    AgentProfile agent;
  };
  // Values on the limit are accepted, and the 80 emoji show that it counts characters, not bytes.
  // Outer spaces are trimmed first, so a blank agent name becomes the default Quillmere and a
  // blank style becomes empty.
  const Stored stored[] = {
      {args("  Ada  "), {"Ada", ""}, {"Quillmere", ""}},
      {args(repeat("a", 80), "  "), {repeat("a", 80), ""}, {"Quillmere", ""}},
      {args(repeat("\xF0\x9F\x98\x80", 80), ""), {repeat("\xF0\x9F\x98\x80", 80), ""}, {"Quillmere", ""}},
      {args("Ada", repeat("b", 40), " she/her ", "  "), {"Ada", "she/her"}, {repeat("b", 40), ""}},
      {args("Ada", "Juniper", std::nullopt, "warm"), {"Ada", ""}, {"Juniper", "warm"}},
  };
  for (const auto& s : stored) {
    auto saved = profile_save(s.args);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // The profile is loaded again and compared with both the expected fields and the JSON that the
    // save returned, so the answer cannot differ from what was stored.
    const Profile back = load_profile();
    EXPECT_EQ(back.user, s.user);
    EXPECT_EQ(back.agent, s.agent);
    EXPECT_EQ(*saved, profile_to_json(back));
  }
}

TEST_F(ProfileCommands, ASaveKeepsTheConsentAsStored) {
  auto first = profile_save(args("Ada"));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)["fullControlGranted"].is_null());
  EXPECT_TRUE((*first)["fullControlGrantedAt"].is_null());
  const std::string saved_at = (*first)["savedAt"].get<std::string>();
  EXPECT_EQ(saved_at.size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  EXPECT_EQ(saved_at.back(), 'Z');
  // The date, the T and the time take 19 characters, so the dot is at index 19; three digits and
  // the Z bring the length to 24.
  EXPECT_EQ(saved_at[19], '.');

  // The save arguments have no consent field, so the test writes the consent to the file directly.
  // The save that follows changes the name and must carry over both the flag and its original
  // time.
  Profile granted = load_profile();
  granted.fullControlGranted = true;
  granted.fullControlGrantedAt = "2024-01-02T03:04:05.006Z";
  ASSERT_TRUE(write_profile_file(granted).has_value());
  auto second = profile_save(args("Grace"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["fullControlGranted"], true);
  EXPECT_EQ((*second)["fullControlGrantedAt"], "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(load_profile().fullControlGranted, true);
}

TEST_F(ProfileCommands, TheLegacyNameIsSavedAsTypedAndReplacedWhenLoaded) {
  ASSERT_TRUE(profile_save(args("Ada", "Zorvik")).has_value());
  // This looks at the raw text because both ways of loading replace the name, which would hide
  // what was really written.
  EXPECT_NE(test::read_text_file(file()).find("\"Zorvik\""), std::string::npos);
  auto loaded = profile_load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["agent"]["name"], "Quillmere");
  EXPECT_EQ(read_profile(test::read_text_file(file())).value().agent.name, "Quillmere");
}

TEST_F(ProfileCommands, LoadTellsAMissingProfileFromAnUnreadableOne) {
  // A missing profile is a null value, not an error, and looking for it must not create its
  // folder. That is why the test makes the folder itself before writing the broken files.
  EXPECT_EQ(profile_load().value(), OrderedJson(nullptr));
  EXPECT_FALSE(fs::exists(file().parent_path()));

  fs::create_directories(file().parent_path());
  test::write_private_file(file(), R"({"user":{"name":"Ada"},"version":1})");
  EXPECT_EQ(profile_load().error(), tool_error_new("io", "parse profile: missing field `agent`"));
  // The byte 0xFF cannot occur in UTF-8, so this fails while the text is read, with a different
  // message from the parse failure above.
  test::write_private_file(file(), "\xFF");
  EXPECT_EQ(profile_load().error(), tool_error_new("io", "read profile: stream did not contain valid UTF-8"));

  // Pronouns and style missing from the file come back as empty strings, while the save time and
  // consent fields come back as null. Comparing the text also fixes the order of the keys.
  test::write_private_file(file(), R"({"user":{"name":"Ada"},"agent":{"name":"Q"},"version":1})");
  EXPECT_EQ(json_text(profile_load().value()),
            R"({"user":{"name":"Ada","pronouns":""},"agent":{"name":"Q","style":""},)"
            R"("savedAt":null,"fullControlGranted":null,"fullControlGrantedAt":null,"version":1})");

  // The valid profile is still on disk, but without HOME the load answers null, just as for a
  // missing profile.
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(profile_load().value(), OrderedJson(nullptr));
}

TEST(ProfileCommandArgs, TheRecordIsReadByItsKeys) {
  // A null agent name reads as absent, and the unknown key is ignored instead of refusing the
  // record.
  auto full = read_save_profile_args(Json{{"userName", "Ada"}, {"agentName", nullptr}, {"style", "x"}, {"other", 1}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->userName, "Ada");
  EXPECT_FALSE(full->agentName.has_value());
  EXPECT_EQ(full->style, "x");
  EXPECT_EQ(read_save_profile_args(Json::object()).error().message, "missing field `userName`");
  // A value of the wrong type is an error that names its field; it is not treated as absent. The
  // last check refuses input that is not an object at all.
  EXPECT_NE(read_save_profile_args(Json{{"userName", "Ada"}, {"pronouns", 3}}).error().message.find("pronouns"),
            std::string::npos);
  EXPECT_FALSE(read_save_profile_args(Json("Ada")).has_value());
}

}  // namespace
}  // namespace zorvik::authority
