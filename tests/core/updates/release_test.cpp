// The signed manifest's strict reading, the order of versions that decides whether a release is
// newer, and the publication date as the pages show it.
#include <gtest/gtest.h>

#include "core/updates/release.h"
#include "support/test_support.h"

namespace zorvik::updates {
namespace {

// One entry of the manifest's file list as JSON text. An empty `url` stands for an https address
// built from the name. `size` is pasted without quotes, so it becomes a JSON number, and passing
// it as text lets a case give any value.
std::string file_entry(const std::string& name, const std::string& url = "", const std::string& size = "10",
                       const std::string& sha = std::string(64, 'a')) {
  return R"({"name":")" + name + R"(","url":")" + (url.empty() ? "https://files.example/" + name : url) +
         R"(","size":)" + size + R"(,"sha256":")" + sha + R"("})";
}

// `extra` is pasted straight after the target member, so it must bring its own leading comma, as
// in ,"notes":"n".
std::string manifest_with(const std::string& files, const std::string& extra = "") {
  return R"({"version":"1.2.3","target":"linux-x86_64")" + extra + R"(,"files":[)" + files + "]}";
}

// The desktop program comes first here, the reverse of the order the reader must return, so the
// order checks below cannot pass by merely keeping the text's order.
const std::string kBothFiles = file_entry("zorvik-studio-desktop") + "," + file_entry("zorvik-studio");

TEST(ReleaseManifest, ReadsBothProgramsInTheirOrder) {
  auto m = read_release_manifest(manifest_with(kBothFiles, R"(,"notes":"n","pub_date":"2025-01-15T12:00:00Z")"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->notes, "n");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].name, "zorvik-studio");
  EXPECT_EQ(m->files[1].name, "zorvik-studio-desktop");
  EXPECT_EQ(test::outcome(read_release_manifest(manifest_with(kBothFiles))), "ok") << "notes and date are optional";
}

TEST(ReleaseManifest, RefusesWhatIsNoRelease) {
  const std::string studio = file_entry("zorvik-studio");
  // Sizes are bounded at both ends: 0 is refused, and 536870913 is 512 * 1024 * 1024 + 1, a single
  // byte over the limit. The version is checked strictly because an install uses it as a folder
  // name, where "../1.0.0" would lead out of the layout. Members the reader does not know are
  // refused rather than skipped, both at the top level and inside a file entry.
  const std::pair<const char*, std::string> cases[] = {
      {"one program", manifest_with(studio)},
      {"a program twice", manifest_with(studio + "," + studio)},
      {"a third file", manifest_with(kBothFiles + "," + file_entry("other"))},
      {"an unknown member", manifest_with(kBothFiles, R"(,"run":"x")")},
      {"an unknown file member",
       manifest_with(file_entry("zorvik-studio-desktop") + "," +
                     R"({"name":"zorvik-studio","url":"https://f.example/a","size":1,"sha256":")" +
                     std::string(64, 'a') + R"(","mode":"4755"})")},
      {"http", manifest_with(file_entry("zorvik-studio", "http://files.example/a") + "," +
                             file_entry("zorvik-studio-desktop"))},
      {"a private address",
       manifest_with(file_entry("zorvik-studio", "https://10.0.0.1/a") + "," + file_entry("zorvik-studio-desktop"))},
      {"loopback",
       manifest_with(file_entry("zorvik-studio", "https://127.0.0.1/a") + "," + file_entry("zorvik-studio-desktop"))},
      {"size zero", manifest_with(file_entry("zorvik-studio", "", "0") + "," + file_entry("zorvik-studio-desktop"))},
      {"over 512 MiB",
       manifest_with(file_entry("zorvik-studio", "", "536870913") + "," + file_entry("zorvik-studio-desktop"))},
      {"a digest in capitals", manifest_with(file_entry("zorvik-studio", "", "1", std::string(64, 'A')) + "," +
                                             file_entry("zorvik-studio-desktop"))},
      {"a short digest",
       manifest_with(file_entry("zorvik-studio", "", "1", "abc") + "," + file_entry("zorvik-studio-desktop"))},
      {"a version that is not semantic", R"({"version":"v2","target":"linux-x86_64","files":[)" + kBothFiles + "]}"},
      {"a version that could name another folder",
       R"({"version":"../1.0.0","target":"t","files":[)" + kBothFiles + "]}"},
      {"a date that is not RFC 3339", manifest_with(kBothFiles, R"(,"pub_date":"yesterday")")},
      {"no JSON", "not json"},
  };
  for (const auto& [what, text] : cases) {
    const auto m = read_release_manifest(text);
    EXPECT_FALSE(m) << what;
    // The check above does not end the test, so the remaining cases still run; a manifest accepted
    // by mistake has no error to read, hence the guard.
    if (!m) {
      EXPECT_EQ(m.error().code, "invalid_manifest") << what;
    }
  }
}

TEST(ReleaseVersions, OrderAsSemanticVersions) {
  // The pairs that plain text order would get wrong are 0.2.9 before 0.2.10 and beta.2 before
  // beta.11: numeric parts compare as numbers. A pre-release sorts below its release, a longer
  // pre-release above its own prefix, and a numeric identifier below a word.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.2.76", "0.2.77"},
      {"0.2.77", "0.3.0"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"0.2.9", "0.2.10"},
  };
  for (const auto& [low, high] : ascending) {
    const auto a = parse_semantic_version(low), b = parse_semantic_version(high);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b) << low << " " << high;
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << low << " < " << high;
    // The swapped comparison catches an order that would answer "less" whichever way round it is
    // asked.
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << high << " > " << low;
  }
  // Build metadata after the plus does not count, so two builds of one version are equal and
  // neither is newer.
  EXPECT_EQ(compare_versions(*parse_semantic_version("1.0.0+build.5"), *parse_semantic_version("1.0.0")),
            std::strong_ordering::equal);
  // Refused are a missing or a fourth number, leading zeros in the core or in a numeric
  // pre-release part, an empty pre-release, letters for numbers, and empty text.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", "1.0.0.0", ""})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ReleasePublicationDate, ShownAsThePagesShowIt) {
  // The time stays in its own offset and is not moved to UTC. The hour loses its leading zero (09
  // becomes 9), and the fraction loses trailing zeros but keeps one digit: .500 becomes .5, while
  // .000 or no fraction becomes .0. Z is written as +00:00:00, and other offsets gain seconds.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-15T12:00:00Z", "2025-01-15 12:00:00.0 +00:00:00"},
      {"2025-01-15T09:05:30.25+02:00", "2025-01-15 9:05:30.25 +02:00:00"},
      {"2025-01-15T00:00:00.500-05:30", "2025-01-15 0:00:00.5 -05:30:00"},
      {"2025-01-15T23:59:59.000Z", "2025-01-15 23:59:59.0 +00:00:00"},
  };
  // Comparing with an optional makes a refused date a plain mismatch instead of a dereference of
  // nothing.
  for (const auto& [in, out] : cases) EXPECT_EQ(display_publication_date(in), std::optional<std::string>(out)) << in;
  // In turn: no time, month 13, no offset, a point without digits, and an offset hour of one
  // digit.
  for (const char* bad : {"2025-01-15", "2025-13-01T00:00:00Z", "2025-01-15T12:00:00", "2025-01-15T12:00:00.Z",
                          "2025-01-15T12:00:00+2:00"})
    EXPECT_FALSE(display_publication_date(bad)) << bad;
}

}  // namespace
}  // namespace zorvik::updates
