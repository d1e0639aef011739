// The per-file work: passages with their exact byte ranges, the checked open, bounded text reads
// and a store that replaces a file's chunks whole or not at all.
#include "core/archivon/file_text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "core/archivon/index_db.h"
#include "core/archivon/index_home.h"

namespace zorvik::archivon {
namespace {

using test::IndexHome;
using test::write_file;
namespace fs = std::filesystem;

// A half-open byte range: 1,000 bytes from the start are {0, 1000}, and the byte at end belongs to
// what follows.
struct Span {
  std::size_t start;
  std::size_t end;
  bool operator==(const Span&) const = default;
};

// Reduces the chunks to their ranges and checks on the way that ordinals count up from 0 without
// gaps, so each caller tests the numbering too.
std::vector<Span> spans_of(const std::vector<TextChunk>& chunks) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].ordinal, i);
    spans.push_back({chunks[i].char_start, chunks[i].char_end});
  }
  return spans;
}

TEST(ChunkText, SpansAndContentFollowTheSectionsOfTheText) {
  const std::string a(1000, 'a');
  const std::string b(1000, 'b');
  struct Case {
    std::string name;
    std::string text;
    std::vector<Span> spans;
  };
  // Trimming decides whether a text fits in one chunk, but the range still covers the untrimmed
  // bytes: 2 + 1800 + 2 gives 1804. Longer runs are cut into windows of 1,800 that step by 1,560,
  // so neighbours share 240 bytes: 0, 1560, 3120, the last ending with the text at 4000. In the
  // heading case the title starts at 1001, after the newline, and shares its chunk with the
  // paragraph below it: 1001 + 8 + 1000 = 2009.
  const std::vector<Case> cases = {
      {"blank", " \n\t ", {}},
      {"1,800 bytes after trimming", "\n\n" + std::string(1800, 'x') + "  ", {{0, 1804}}},
      {"1,801 bytes: one section of its own", std::string(1801, 'x'), {{0, 1801}}},
      {"4,000 bytes: three windows", std::string(4000, 'x'), {{0, 1800}, {1560, 3360}, {3120, 4000}}},
      {"two paragraphs", a + "\n\n" + b, {{0, 1000}, {1002, 2002}}},
      {"a heading closes the paragraph", a + "\n# Title\n" + b, {{0, 1000}, {1001, 2009}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans_of(chunk_text(c.text)), c.spans);
  }
}

TEST(ChunkText, APassageStartsWithTheLast240CharactersOfTheOneBefore) {
  const std::string a(999, 'a');
  // That makes 1,000 characters in 1,001 bytes. The last 240 characters are 239 times "a" and the
  // accented letter, 241 bytes; a count in bytes would carry one "a" less.
  const std::string first = a + "\u00e9";  // the carried text is counted in characters
  const std::string b(1000, 'b');
  const auto chunks = chunk_text(first + "\n\n" + b);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, first);
  EXPECT_EQ(chunks[1].content, std::string(239, 'a') + "\u00e9\n\n" + b);
  // The range leaves out the carried text and starts at the second paragraph's own first byte,
  // 1003, so a chunk's content can be longer than its range.
  EXPECT_EQ(chunks[1].char_start, first.size() + 2);

  const auto headed = chunk_text(std::string(1000, 'a') + "\n# Title\n" + b);
  ASSERT_EQ(headed.size(), 2u);
  // The carried text is joined with a blank line even where the source has a single newline before
  // the heading.
  EXPECT_TRUE(headed[1].content.starts_with(std::string(240, 'a') + "\n\n# Title\n"));
}

TEST(ChunkText, AWindowNeverCutsACharacter) {
  // "x" then two-byte characters: byte 1800 falls inside one.
  std::string text = "x";
  while (text.size() < 4000) text += "\u00e9";
  // After the one-byte "x" each character starts at an odd offset, so the one at 1799 also covers
  // byte 1800. The first window therefore ends at 1799, and the next starts 240 bytes earlier, at
  // 1559, which is again the start of a character.
  const auto chunks = chunk_text(text);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].char_end, 1799u);
  EXPECT_EQ(chunks[1].char_start, 1559u);
  for (const auto& chunk : chunks) EXPECT_TRUE(unicode::is_valid_utf8(chunk.content));
}

class FileText : public IndexHome {
 protected:
  fs::path root() const { return home() / "docs"; }
};

TEST_F(FileText, TheCheckedOpenRefusesLinksHardLinksEscapesAndCredentials) {
  write_file(root() / "ok.txt", "fine");
  write_file(home() / "outside.txt", "outside");
  write_file(root() / "twice.txt", "two names");
  // A hard link raises the link count of the file itself, so twice.txt is refused under its first
  // name as well.
  fs::create_hard_link(root() / "twice.txt", root() / "twice2.txt");
  fs::create_symlink(home() / "outside.txt", root() / "link.txt");
  write_file(root() / ".ssh" / "id_rsa", "key");

  auto opened = open_in_approved_root(root() / "ok.txt", root());
  ASSERT_TRUE(opened) << opened.error().message;
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(opened->final_path, fs::canonical(root() / "ok.txt"));

  struct Case {
    fs::path path;
    std::string error;
  };
  // Each path breaks one rule. outside.txt is an ordinary file with one link, so only its place
  // outside the root can refuse it.
  const std::vector<Case> cases = {
      {root() / "twice.txt", "io_failed: " + (root() / "twice.txt").string() +
                                 " has 2 hard links; archivon indexing requires unique identity"},
      {root() / "link.txt", "io_failed: " + (root() / "link.txt").string() + " is not a regular non-link file"},
      {home() / "outside.txt", "io_failed: opened file identity changed or escaped the approved root"},
      {root() / ".ssh" / "id_rsa", "protected_path: " + (root() / ".ssh" / "id_rsa").string() +
                                       " is protected credential, browser, keychain, or authority state "
                                       "(ssh_credentials)"},
  };
  for (const Case& c : cases) {
    auto refused = open_in_approved_root(c.path, root());
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().code + ": " + refused.error().message, c.error);
  }
  // Here no root is given and the file's own folder takes its place. The link check still applies,
  // and a bare name such as "ok.txt" is refused because its parent path is empty.
  EXPECT_TRUE(open_indexed_file_in_parent(root() / "ok.txt"));
  EXPECT_EQ(open_indexed_file_in_parent(root() / "twice.txt").error().code, "io_failed");
  EXPECT_EQ(open_indexed_file_in_parent("ok.txt").error().message, "indexed path has no parent");
  // Containment is decided on bytes: a root differing in letter case contains nothing.
  fs::create_directories(home() / "Docs");
  // The answer has to be the same whether the disk treats docs and Docs as two folders or as one.
  EXPECT_FALSE(open_in_approved_root(root() / "ok.txt", home() / "Docs"));
}

TEST_F(FileText, TextIsReadUpToTheLimitAndMustBeUtf8) {
  write_file(root() / "exact.txt", std::string(500000, 'x'));
  write_file(root() / "over.txt", std::string(500001, 'x'));
  // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, and here
  // nothing follows it.
  write_file(root() / "latin1.txt", "caf\xe9");
  auto exact = open_in_approved_root(root() / "exact.txt", root());
  auto over = open_in_approved_root(root() / "over.txt", root());
  auto latin1 = open_in_approved_root(root() / "latin1.txt", root());
  ASSERT_TRUE(exact && over && latin1);
  auto text = read_indexed_text(*exact, 500000);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(*text).size(), 500000u);
  auto too_long = read_indexed_text(*over, 500000);
  ASSERT_TRUE(too_long);
  // One byte over the limit is a successful result of another type, not an error, so callers must
  // look at which alternative they hold. Invalid UTF-8 below is an error.
  EXPECT_TRUE(std::holds_alternative<TooLong>(*too_long));
  auto invalid = read_indexed_text(*latin1, 500000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "opened file is not valid UTF-8 text");
}

TEST_F(FileText, StoringAgainReplacesEveryChunkAndAFailedStoreKeepsTheOldRows) {
  auto index = open_archivon_index();
  ASSERT_TRUE(index) << index.error().message;
  std::string long_text;
  // Two of these paragraphs would need 1500 + 2 + 1500 bytes, more than a chunk of 1,800 holds, so
  // each gets its own chunk and the ordinals run from 0 to 4.
  for (int i = 0; i < 5; ++i) long_text += std::string(1500, static_cast<char>('a' + i)) + "\n\n";
  IndexedFileRow row{.path = "/w/a.txt",
                     .display_name = "a.txt",
                     .extension = "txt",
                     .size_bytes = long_text.size(),
                     .mtime_unix = 1,
                     .content_sha = file_content_sha(long_text),
                     .text = long_text,
                     .indexed_at = 10};
  ASSERT_TRUE(write_indexed_file(index->db, row));
  EXPECT_EQ(sql("SELECT count(*), min(ordinal), max(ordinal) FROM chunks;"), "5|0|4\n");
  EXPECT_EQ(sql("SELECT count(*) FROM chunks_fts;"), "5\n");

  row.text = "short now";
  row.content_sha = file_content_sha(row.text);
  // The path is the same as before, so this write must replace the file's row and all five chunks,
  // not add to them.
  ASSERT_TRUE(write_indexed_file(index->db, row));
  EXPECT_EQ(sql("SELECT ordinal, content, embedding_blob IS NULL FROM chunks;"), "0|short now|1\n");
  // A chunk's full-text row uses the chunk's id as its rowid. Leftover rows from the first write
  // would be words that no chunk holds any more.
  EXPECT_EQ(sql("SELECT content FROM chunks_fts WHERE rowid = (SELECT id FROM chunks);"), "short now\n");
  EXPECT_EQ(sql("SELECT count(*) FROM chunks_fts;"), "1\n");
  EXPECT_EQ(sql("SELECT count(*), content_sha FROM files;"), "1|" + file_content_sha("short now") + "\n");

  // A chunk insert that fails part-way leaves the file as it was.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  // The trigger refuses only inserts into chunks, so earlier steps of the write can still succeed.
  // RAISE(ABORT) undoes just the failing statement and leaves a transaction open, so the old words
  // below survive only if the write rolls back as a whole.
  row.text = "other words";
  auto failed = write_indexed_file(index->db, row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (Error{"db_failed", "insert chunk: refused by test"}));
  EXPECT_EQ(sql("SELECT content FROM files_fts;"), "short now\n");
  EXPECT_EQ(sql("SELECT content FROM chunks;"), "short now\n");
}

}  // namespace
}  // namespace zorvik::archivon
