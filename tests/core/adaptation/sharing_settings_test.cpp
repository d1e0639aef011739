// The sharing settings and the source id through the front-end commands: defaults on a fresh data
// folder, the lenient-but-typed reader, consent stamped once, ids minted once (also by twenty
// first uses at once), and what a reset removes and keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/commands.h"
#include "core/adaptation/sharing_settings.h"

namespace zorvik::adaptation {
namespace {

namespace fs = std::filesystem;

// Calls the command bodies directly and checks both what they answer and what they leave in the
// skills and adaptation folders. get, set and ensure are for calls that must succeed; a test that
// expects a refusal goes through command and reads the error itself. State lives in files under
// the test's own home: settings.json holds the choices, source-id.json the id, and sourceIdMinted
// in the answers follows the second file without being stored. The last two tests check the date
// and base32 helpers with fixed values and need no folder.
class SharingSettings : public test::AdaptationHome {
 protected:
  // The command is named test, which is the name the refusals below must quote in their message.
  foundation::CommandOutcome command(foundation::CommandBody body, const Json& args = Json::object()) {
    return body(foundation::CommandRequest{"test", args, "main", {}});
  }
  OrderedJson get() {
    auto out = command(skills_settings_get_body);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().dump());
    return out.value_or(OrderedJson());
  }
  OrderedJson set(const Json& patch) {
    auto out = command(skills_settings_set_body, Json{{"args", patch}});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().dump());
    return out.value_or(OrderedJson());
  }
  OrderedJson ensure() {
    auto out = command(skills_ensure_source_id_body);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().dump());
    return out.value_or(OrderedJson());
  }
  fs::path settings_file() const { return skills() / "settings.json"; }
  fs::path source_file() const { return skills() / "source-id.json"; }
};

// 26 characters of five bits are the fewest that hold 16 bytes: 128 / 5 = 25.6. The digits 0, 1, 8
// and 9 are not in the alphabet.
bool is_base32_id(const std::string& id) {
  if (id.size() != 26) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

TEST_F(SharingSettings, AFreshDataFolderReadsTheDefaultsAndWritesNothing) {
  EXPECT_EQ(get().dump(), R"({"shareEnabled":true,"shareConsentedAt":null,"disclosureSeen":false,)"
                          R"("lastProposalAt":null,"sourceIdMinted":false})");
  // Reading creates the folder, but the defaults stay in the answer and no file appears.
  EXPECT_TRUE(fs::is_directory(skills()));
  EXPECT_TRUE(file_names(skills()).empty());

  // Empty args write the defaults, all four keys, pretty and without a final line feed.
  EXPECT_EQ(set(Json::object())["shareEnabled"], true);
  EXPECT_EQ(zorvik::test::read_text_file(settings_file()),
            "{\n  \"shareEnabled\": true,\n  \"shareConsentedAt\": null,\n  \"disclosureSeen\": false,\n"
            "  \"lastProposalAt\": null\n}");
  EXPECT_EQ(file_names(skills()), (std::vector<std::string>{"settings.json"}));
}

TEST_F(SharingSettings, StoredFilesAreReadLenientlyAboutKeysAndStrictlyAboutTypes) {
  fs::create_directories(skills());
  struct Case {
    std::string stored;
    std::string outcome;  // the answer, or the error's kind and the start of its message
  };
  // A missing key takes its default, but null for a bool is refused. The stored sourceIdMinted and
  // the unknown x are ignored, and the flag reads false because no source-id.json exists. A
  // repeated key and a second document after the first are refused too, while the byte 0xff, which
  // is not valid UTF-8, is an io error and not a parse error.
  const std::vector<Case> cases = {
      {"{}", R"({"shareEnabled":true,"shareConsentedAt":null,"disclosureSeen":false,"lastProposalAt":null,)"
             R"("sourceIdMinted":false})"},
      {R"({"shareEnabled":false,"lastProposalAt":"2026-01-01T00:00:00Z","sourceIdMinted":true,"x":[1]})",
       R"({"shareEnabled":false,"shareConsentedAt":null,"disclosureSeen":false,)"
       R"("lastProposalAt":"2026-01-01T00:00:00Z","sourceIdMinted":false})"},
      {R"({"shareEnabled":null})", "invalid parse: "},
      {R"({"disclosureSeen":"yes"})", "invalid parse: "},
      {R"({"shareConsentedAt":5})", "invalid parse: "},
      {R"({"shareEnabled":true,"shareEnabled":false})", "invalid parse: "},
      {R"([true])", "invalid parse: "},
      {"{} {}", "invalid parse: "},
      {"{\"lastProposalAt\":\"\xff\"}", "io "},
  };
  for (const auto& c : cases) {
    zorvik::test::write_private_file(settings_file(), c.stored);
    auto out = command(skills_settings_get_body);
    const std::string seen =
        out ? out->dump() : out.error()["kind"].get<std::string>() + " " + out.error()["message"].get<std::string>();
    EXPECT_TRUE(seen.starts_with(c.outcome)) << c.stored << " -> " << seen;
    // The set command refuses a damaged file too, and leaves it as it was.
    auto refused = command(skills_settings_set_body, Json{{"args", Json::object()}});
    EXPECT_EQ(refused.has_value(), out.has_value()) << c.stored;
    if (!refused) {
      EXPECT_EQ(zorvik::test::read_text_file(settings_file()), c.stored);
    }
  }
}

TEST_F(SharingSettings, ConsentIsStampedOnceAndNeverCleared) {
  const OrderedJson first = set(Json{{"markConsented", true}});
  ASSERT_TRUE(first["shareConsentedAt"].is_string());
  // A stamp such as 2026-01-01T00:00:00Z has 20 characters: whole seconds and a Z.
  EXPECT_EQ(first["shareConsentedAt"].get<std::string>().size(), 20u);
  EXPECT_EQ(set(Json{{"markConsented", true}})["shareConsentedAt"], first["shareConsentedAt"]);
  EXPECT_EQ(set(Json{{"markConsented", false}})["shareConsentedAt"], first["shareConsentedAt"]);
  const OrderedJson off = set(Json{{"shareEnabled", false}, {"disclosureSeen", true}, {"markConsented", nullptr}});
  EXPECT_EQ(off["shareEnabled"], false);
  EXPECT_EQ(off["disclosureSeen"], true);
  EXPECT_EQ(off["shareConsentedAt"], first["shareConsentedAt"]);
  EXPECT_EQ(off["sourceIdMinted"], false);
  ensure();
  // ensure has just written the source id, so the flag turns true without set having touched it;
  // the unknown key is ignored.
  EXPECT_EQ(set(Json{{"unknown", 1}})["sourceIdMinted"], true);

  for (const Json& bad : {Json{{"shareEnabled", "no"}}, Json(true), Json::array()}) {
    auto refused = command(skills_settings_set_body, Json{{"args", bad}});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().dump().find("invalid args `args` for command `test`"), std::string::npos)
        << refused.error().dump();
  }
  EXPECT_EQ(get()["shareEnabled"], false);
}

TEST_F(SharingSettings, TheSourceIdIsMintedOnceUntilAReset) {
  const OrderedJson minted = ensure();
  const std::string id = minted["sourceUserId"];
  EXPECT_TRUE(is_base32_id(id)) << id;
  EXPECT_EQ(minted.dump(), ensure().dump());
  EXPECT_EQ(zorvik::test::read_text_file(source_file()), "{\n  \"sourceUserId\": \"" + id + "\",\n  \"mintedAt\": \"" +
                                                             minted["mintedAt"].get<std::string>() + "\"\n}");

  auto reset = command(skills_reset_adaptation_body);
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->is_null());
  const std::string next = ensure()["sourceUserId"];
  EXPECT_TRUE(is_base32_id(next));
  EXPECT_NE(next, id);

  // A stored record is used as it is; one without mintedAt is refused and not minted again.
  zorvik::test::write_private_file(source_file(), R"({"sourceUserId":"Not-Base32","mintedAt":"then","x":1})");
  // The id is not checked for its base32 form, and the extra key x does not reach the answer.
  EXPECT_EQ(ensure().dump(), R"({"sourceUserId":"Not-Base32","mintedAt":"then"})");
  zorvik::test::write_private_file(source_file(), R"({"sourceUserId":"abc"})");
  auto refused = command(skills_ensure_source_id_body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["kind"], "invalid");
  EXPECT_TRUE(refused.error()["message"].get<std::string>().starts_with("parse: ")) << refused.error().dump();
  // The refused record stays byte for byte, so a damaged file does not silently get a new id.
  EXPECT_EQ(zorvik::test::read_text_file(source_file()), R"({"sourceUserId":"abc"})");
}

TEST_F(SharingSettings, TwentyFirstUsesAtOnceStoreOneId) {
  std::vector<std::string> ids(20);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each writes only its own element and
  // needs no lock; the joins come before the first read.
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&ids, i] {
      auto record = load_or_mint_skill_source_id();
      if (record) ids[i] = record->sourceUserId;
    });
  for (auto& thread : threads) thread.join();
  // A failed call leaves its string empty, which makes a second value in the set. Were all twenty
  // to fail, the set would still have one value, and the comparison with ensure below would catch
  // it.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ensure()["sourceUserId"], ids[0]);
}

TEST_F(SharingSettings, AResetRemovesTheSettingsAndAdaptationFilesAndKeepsTheSkills) {
  set(Json{{"shareEnabled", false}});
  ensure();
  for (const char* name : {"settings.json.tmp", "source-id.json.tmp", "settings.json.bak"})
    zorvik::test::write_private_file(skills() / name, "x");
  fs::create_directories(skills() / "derived-report");
  zorvik::test::write_private_file(skills() / "derived-report" / "SKILL.md", "kept");
  // This is not one of the names the reset removes, so it stays: the folder is not emptied by file
  // ending.
  zorvik::test::write_private_file(skills() / "other.json", "kept");
  fs::create_directories(adaptation() / "nested");
  for (const char* name : {"turn-log.jsonl", "miner-state.json", "seen-fingerprints.jsonl"})
    zorvik::test::write_private_file(adaptation() / name, "x");

  ASSERT_TRUE(command(skills_reset_adaptation_body).has_value());
  EXPECT_EQ(file_names(skills()), (std::vector<std::string>{"derived-report", "other.json"}));
  EXPECT_EQ(zorvik::test::read_text_file(skills() / "derived-report" / "SKILL.md"), "kept");
  EXPECT_EQ(file_names(adaptation()), (std::vector<std::string>{"nested"}));  // a folder is not a file
  EXPECT_EQ(get()["shareEnabled"], true);
}

TEST_F(SharingSettings, AResetAnswersNullWhenTheAdaptationFolderCannotBeListed) {
  ensure();
  fs::create_directories(data());
  // With a plain file at this path the folder cannot be listed, which makes that step of the reset
  // fail.
  zorvik::test::write_private_file(adaptation(), "a file where the folder belongs");
  ::testing::internal::CaptureStderr();
  auto reset = command(skills_reset_adaptation_body);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->is_null());
  EXPECT_TRUE(err.starts_with("[skills] reset_adaptation_storage failed (ignored): ")) << err;
  // The failure in the adaptation folder does not keep the source id from being removed.
  EXPECT_FALSE(fs::exists(source_file()));
}

TEST(CivilDays, CountFromTheEpochInTheProlepticCalendar) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // 2000 has a leap day, so 29 February and 1 March are 11'016 and 11'017. 1900 has none: its 1
  // January is -25'567, and 31 + 28 = 59 days later comes -25'508. Days before 1970 are negative.
  for (const auto& c : std::vector<Case>{{1970, 1, 1, 0},
                                         {1969, 12, 31, -1},
                                         {2000, 3, 1, 11'017},
                                         {2000, 2, 29, 11'016},
                                         {1900, 3, 1, -25'508},
                                         {2026, 12, 17, 20'804},
                                         {1, 1, 1, -719'162}})
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
}

TEST(SourceIds, Base32IsLowerCaseUnpaddedMostSignificantBitFirst) {
  const std::vector<std::uint8_t> bytes = {'f', 'o', 'o', 'b', 'a', 'r'};
  // 48 bits make nine groups of five with three bits left over. The first five bits of 'f', 01100
  // = 12, give m; the last three of 'r', 010, are filled with zeros to 01000 = 8 and give i.
  EXPECT_EQ(base32_lower_unpadded(bytes), "mzxw6ytboi");
  const std::vector<std::uint8_t> ones(16, 0xff);
  // 128 bits are 25 groups of ones, each 31 and so a 7, and three bits left over: 11100 = 28 gives
  // 4.
  EXPECT_EQ(base32_lower_unpadded(ones), "77777777777777777777777774");
}

}  // namespace
}  // namespace zorvik::adaptation
