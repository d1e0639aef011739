// Index runs and library search over a real folder and a real index: what is admitted, skipped,
// left unchanged and evicted, and what a phrase finds.
#include "core/archivon/index_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/archivon/index_db.h"
#include "core/archivon/index_home.h"
#include "core/archivon/library_search.h"
#include "core/documents/docx_fixture.h"

namespace zorvik::archivon {
namespace {

using test::IndexHome;
using test::write_file;
namespace fs = std::filesystem;

class IndexRun : public IndexHome {
 protected:
  fs::path docs() const { return home() / "docs"; }

  // For runs that must succeed. A failure is recorded with its code and message, and the empty
  // report lets the test go on without dereferencing an error.
  IndexReport run(const fs::path& root, const IndexOptions& options = {}) {
    auto report = index_library_root(root.string(), options);
    EXPECT_TRUE(report) << (report ? "" : report.error().code + ": " + report.error().message);
    return report ? *report : IndexReport{};
  }

  // The counterpart of run() for roots that must be refused; an unexpected success shows up as
  // "indexed" in the comparison.
  std::string refusal(const std::string& root, const IndexOptions& options = {}) {
    auto report = index_library_root(root, options);
    return report ? "indexed" : report.error().code + ": " + report.error().message;
  }

  // The indexed paths relative to the home folder, in byte order, with "+" when they have text.
  std::string rows() {
    // The second column only tells whether a content hash is stored, which is how a file indexed
    // by name alone differs from one with text.
    const std::string table = sql("SELECT path, content_sha IS NOT NULL FROM files ORDER BY path;");
    std::string out;
    std::size_t begin = 0;
    // Each line ends in a newline, so the loop stops when no further one is found. A line
    // "<home>/docs/a.txt|1" becomes "docs/a.txt+ ", with a blank after every entry, the last
    // included.
    for (std::size_t end = table.find('\n'); end != std::string::npos; begin = end + 1, end = table.find('\n', begin)) {
      const std::string line = table.substr(begin, end - begin);
      // Searched from the end, since a path may itself contain a bar while the flag after it
      // cannot.
      const auto bar = line.rfind('|');
      std::string path = line.substr(0, bar);
      if (path.starts_with(home().string() + "/")) path = path.substr(home().string().size() + 1);
      out += path + (line.substr(bar + 1) == "1" ? "+" : "") + " ";
    }
    return out;
  }

  // Gives bare file names in the order of the hits. With no options passed the search gets an
  // empty optional and uses its own defaults.
  std::vector<std::string> hit_paths(std::string_view query, const std::optional<SearchOptions>& options = {}) {
    auto result = search_library(query, options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    std::vector<std::string> paths;
    if (result)
      for (const auto& hit : result->hits) paths.push_back(fs::path(hit.path).filename().string());
    return paths;
  }

  static void set_mtime(const fs::path& path, std::int64_t seconds) {
    // Both access and modification time are set, with zero nanoseconds, so a test controls the
    // exact second the index compares.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(IndexRun, RootsThatAreNotPlainAbsoluteFoldersAreRefused) {
  fs::create_directories(docs());
  fs::create_symlink(docs(), home() / "docs-link");
  write_file(home() / "file.txt", "x");
  EXPECT_EQ(refusal("docs"), "invalid_path: root must be absolute");
  EXPECT_EQ(refusal((home() / "missing").string()),
            "invalid_path: root does not exist: " + (home() / "missing").string());
  for (const fs::path& root : {home() / "docs-link", home() / "file.txt"})
    EXPECT_EQ(refusal(root.string()), "invalid_path: root must be a regular directory, not a symlink or reparse point");
  fs::create_directories(home() / ".ssh");
  EXPECT_EQ(refusal((home() / ".ssh").string()),
            "protected_path: " + (home() / ".ssh").string() +
                " is protected credential, browser, keychain, or authority state (ssh_credentials)");
  // None of the refused roots may leave a trace: the checks come before the database is created.
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(IndexRun, WhatTheWalkAdmitsAndHowEachFileCounts) {
  write_file(docs() / "a.txt", "alpha text");
  write_file(docs() / "node_modules" / "dep.js", "skipped by default");
  // No folder here is named exactly "build". The default skip list still leaves this file out,
  // because a name in the list matches anywhere within the path.
  write_file(docs() / "builder" / "notes.txt", "its path holds build");
  write_file(docs() / "big.txt", std::string(600000, 'x'));
  write_file(docs() / "latin1.txt", "caf\xe9");
  write_file(docs() / "image.png", "\x89PNG");
  write_file(docs() / "report.docx",
             documents::test::make_docx("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                                        "2006/main\"><w:body><w:p><w:r><w:t>Quarterly</w:t></w:r></w:p></w:body>"
                                        "</w:document>"));
  write_file(docs() / "shared.txt", "two names");
  // The second name lies outside the root, yet it raises the link count to 2, which the checked
  // open refuses.
  fs::create_hard_link(docs() / "shared.txt", home() / "shared-elsewhere.txt");
  write_file(docs() / ".env.local", "TOKEN=1");
  fs::create_symlink(docs() / "a.txt", docs() / "link.txt");

  // The counters overlap, so they don't add up to the files seen: big, latin1 and image are
  // counted as indexed, by name only, and again under the reason their text is missing. shared.txt
  // is seen and skipped but gets no row. The skipped folders, .env.local and the symbolic link
  // don't even count as seen.
  const IndexReport report = run(docs());
  EXPECT_EQ(report.root, docs().string());
  EXPECT_EQ(report.files_seen, 6u);  // a, big, latin1, image, report, shared
  EXPECT_EQ(report.files_indexed, 5u);
  EXPECT_EQ(report.files_skipped_too_large, 1u);
  EXPECT_EQ(report.files_skipped_unindexable, 3u);  // latin1, image, shared (two links)
  // Counts the text that was stored, not the size on disk: 10 bytes from a.txt and 9 from the Word
  // document, whatever its package weighs.
  EXPECT_EQ(report.bytes_indexed, std::string("alpha text").size() + std::string("Quarterly").size());
  EXPECT_EQ(report.db_path, db_path().string());
  EXPECT_EQ(rows(), "docs/a.txt+ docs/big.txt docs/image.png docs/latin1.txt docs/report.docx+ ");
  EXPECT_EQ(sql("SELECT path FROM indexed_roots;"), docs().string() + "\n");
  EXPECT_EQ(hit_paths("image"), std::vector<std::string>{"image.png"});  // found by its name

  // An empty skip list skips nothing; a list of another name stops skipping node_modules too.
  IndexOptions none{.skip_dir_names = std::vector<std::string>{}};
  // An empty list is a choice of its own; leaving the option unset means the default names.
  run(docs(), none);
  EXPECT_NE(rows().find("docs/builder/notes.txt+ docs/image.png docs/latin1.txt docs/node_modules/dep.js+"),
            std::string::npos)
      << rows();
  IndexOptions other{.skip_dir_names = std::vector<std::string>{"builder"}};
  // The given list replaces the default one. notes.txt is no longer reached by the walk, so its
  // row from the run before is evicted, while dep.js stays.
  const IndexReport again = run(docs(), other);
  EXPECT_EQ(again.files_evicted, 1u);
  EXPECT_EQ(rows().find("builder"), std::string::npos);
  EXPECT_NE(rows().find("node_modules"), std::string::npos);
}

TEST_F(IndexRun, ASecondRunLeavesUnchangedFilesAndNoticesTouchedOnes) {
  write_file(docs() / "a.txt", "first words");
  write_file(docs() / "b.txt", "other words");
  // A fixed time on a.txt lets the later steps repeat it exactly or move it by one second.
  set_mtime(docs() / "a.txt", 1700000000);
  run(docs());
  const IndexReport second = run(docs());
  EXPECT_EQ(second.files_skipped_unchanged, 2u);
  EXPECT_EQ(second.files_indexed, 0u);

  // The same size and second: counted unchanged, the old text stays.
  write_file(docs() / "a.txt", "fresh words");
  set_mtime(docs() / "a.txt", 1700000000);
  // "first words" and "fresh words" both have 11 bytes, so with the second restored neither size
  // nor time shows the change. The file isn't read again, and the search below can't find the new
  // word.
  EXPECT_EQ(run(docs()).files_skipped_unchanged, 2u);
  EXPECT_EQ(hit_paths("fresh"), std::vector<std::string>{});
  // Touched: indexed again.
  set_mtime(docs() / "a.txt", 1700000001);
  // One second more is enough, and only a.txt is indexed again; b.txt kept its size and time.
  const IndexReport touched = run(docs());
  EXPECT_EQ(touched.files_indexed, 1u);
  EXPECT_EQ(hit_paths("fresh"), std::vector<std::string>{"a.txt"});
}

TEST_F(IndexRun, EvictionTakesOnlyTheRowsInsideTheRoot) {
  // The neighbours are close on purpose: docs-old and docs_x begin with the same letters, and Docs
  // differs only in case. A bare prefix test or a case-blind comparison would take their rows
  // along with those of docs.
  for (const char* folder : {"docs", "docs-old", "Docs", "docs_x"}) write_file(home() / folder / "f.txt", "kept words");
  for (const char* folder : {"docs-old", "Docs", "docs_x"}) run(home() / folder);
  write_file(docs() / "one.txt", "1");
  write_file(docs() / "two.txt", "2");
  write_file(docs() / "sub" / "three.txt", "3");
  run(docs());
  fs::remove(docs() / "two.txt");
  // Before this run docs has four rows. The walk stops after one file, and whatever it did not see
  // counts as gone, so a limit also evicts files that still exist: 4 - 3 leaves 1.
  const IndexReport report = run(docs(), IndexOptions{.max_files = 1});
  EXPECT_EQ(report.files_seen, 1u);
  EXPECT_EQ(report.files_evicted, 3u);  // two.txt gone, two files beyond the limit
  // GLOB compares case, whereas LIKE would by default count the rows of Docs here as well.
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE path GLOB '*/docs/*';"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE path GLOB '*/docs-old/*' OR path GLOB '*/Docs/*' OR "
                "path GLOB '*/docs_x/*';"),
            "3\n");

  // The search's root filter draws the same line.
  run(docs());
  // The run before brings back the rows the limit evicted. All four folders hold "kept words", so
  // a single hit shows that the filter kept the neighbours out.
  EXPECT_EQ(hit_paths("kept", SearchOptions{.root = docs().string()}), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(hit_paths("kept", SearchOptions{.root = docs().string(), .extensions = {"MD"}}),
            std::vector<std::string>{});
  // Several extensions are alternatives, and their case doesn't matter: TXT finds the stored
  // "txt".
  EXPECT_EQ(hit_paths("kept", SearchOptions{.root = docs().string(), .extensions = {"MD", "TXT"}}),
            std::vector<std::string>{"f.txt"});
}

TEST_F(IndexRun, ARootUnderASkippedNameYieldsNothingAndLosesItsRows) {
  write_file(home() / "dist" / "a.txt", "x");
  // The empty skip list gets the file in first, so that the next run has a row to lose.
  run(home() / "dist", IndexOptions{.skip_dir_names = std::vector<std::string>{}});
  EXPECT_EQ(rows(), "dist/a.txt+ ");
  // The default list applies to the root's own path too. The run succeeds with nothing seen, and
  // the eviction then clears the root's earlier row.
  const IndexReport report = run(home() / "dist");
  EXPECT_EQ(report.files_seen, 0u);
  EXPECT_EQ(report.files_evicted, 1u);
}

TEST_F(IndexRun, APhraseIsFoundStemmedAndAccentBlindWithItsWordsMarked) {
  // Searching before anything was indexed is no error: the result says so in its indexed flag, and
  // the search doesn't create a database.
  auto fresh = search_library("anything", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->indexed);
  EXPECT_TRUE(fresh->hits.empty());
  EXPECT_FALSE(fs::exists(db_path()));

  write_file(docs() / "cafe.txt", "I like running to the caf\u00e9");
  write_file(docs() / "ops.txt", "cats AND dogs OR birds NEAR trees star* \"quoted words\" here");
  write_file(docs() / ".envrc.txt", "running");
  run(docs());
  // The count of two shows that .envrc.txt was left out. It contains "running", so the single hit
  // expected below depends on that.
  EXPECT_EQ(run(docs()).files_skipped_unchanged, 2u);

  auto found = search_library("run", std::nullopt);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hits.size(), 1u);
  const SearchHit& hit = found->hits[0];
  // The query "run" matches by its stem, and the marks enclose the whole word as written in the
  // file, not just the part that was typed.
  EXPECT_EQ(hit.snippet, "I like \u00abrunning\u00bb to the caf\u00e9");
  EXPECT_EQ(hit.display_name, "cafe.txt");
  EXPECT_EQ(hit.extension, "txt");
  // SQLite's full-text rank is negative for a match, and a lower number means a better one.
  EXPECT_LT(hit.rank, 0);
  EXPECT_EQ(hit_paths("CAFE"), std::vector<std::string>{"cafe.txt"});
  EXPECT_EQ(hit_paths("running to"), std::vector<std::string>{"cafe.txt"});
  // The words must stand next to each other in the order given, so the reversed phrase finds
  // nothing although both words are there.
  EXPECT_EQ(hit_paths("to running"), std::vector<std::string>{});

  // Operators, prefixes and quotes are words of the phrase.
  for (const char* query :
       {"cats AND dogs", "OR birds NEAR", "star*", "\"quoted words\"", "NOT", "display_name:cats"}) {
    SCOPED_TRACE(query);
    // "NOT" finds nothing because the word isn't in either file. Read as a column filter, the last
    // query would look for cats in the name column; as a phrase it asks for "display name cats",
    // which no file contains.
    const auto paths = hit_paths(query);
    EXPECT_EQ(paths, (std::string_view(query) == "NOT" || std::string_view(query).starts_with("display")
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{"ops.txt"}));
  }
}

TEST_F(IndexRun, SearchLimitsAreCappedAndCredentialHitsDropped) {
  // 205 files are more than the cap of 200, so both the default of 20 and the cap on a request for
  // 500 show in the number of hits.
  for (int i = 0; i < 205; ++i) write_file(docs() / ("n" + std::to_string(i) + ".txt"), "common word");
  run(docs());
  EXPECT_EQ(hit_paths("common").size(), 20u);
  EXPECT_EQ(hit_paths("common", SearchOptions{.limit = 500}).size(), 200u);
  // A credential row written straight into the index is gone before the search reads.
  sql("INSERT INTO files (id, path, display_name, size_bytes, mtime_unix, indexed_at) VALUES (9999, '" +
      (docs() / ".env").string() +
      "', '.env', 1, 1, 1); INSERT INTO files_fts (rowid, content, display_name) "
      "VALUES (9999, 'rare token', '.env');");
  EXPECT_EQ(hit_paths("rare token"), std::vector<std::string>{});
  // The full-text row is really deleted, not just filtered out of the hits.
  EXPECT_EQ(sql("SELECT count(*) FROM files_fts WHERE rowid = 9999;"), "0\n");
}

// Searches keep their connection between queries; each must still answer what a fresh opening
// of the index as it is now would: rows another client wrote, an index replaced underneath, a
// latch set meanwhile, and searches from several threads at once.
TEST_F(IndexRun, ASearchAfterAnotherSeesTheIndexAsItIsNow) {
  write_file(docs() / "a.txt", "alpha first");
  run(docs());
  EXPECT_EQ(hit_paths("alpha"), std::vector<std::string>{"a.txt"});
  sql("INSERT INTO files (id, path, display_name, size_bytes, mtime_unix, indexed_at) VALUES (500, '" +
      (docs() / "b.txt").string() +
      "', 'b.txt', 1, 1, 1); INSERT INTO files_fts (rowid, content, display_name) "
      "VALUES (500, 'alpha second', 'b.txt');");
  // The row came from another process after the first search, so a kept connection must not answer
  // from what it read before.
  EXPECT_EQ(hit_paths("alpha second"), std::vector<std::string>{"b.txt"});

  // The index removed and built again from other files: a new file under the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
  // The log and shared-memory files were removed with the database, since they belong to it alone.
  // The kept connection may still hold the deleted file, but the search has to go by the path and
  // report no index.
  EXPECT_FALSE(search_library("alpha", std::nullopt)->indexed);
  fs::remove(docs() / "a.txt");
  write_file(docs() / "c.txt", "alpha third");
  run(docs());
  EXPECT_EQ(hit_paths("alpha"), std::vector<std::string>{"c.txt"});
  // Replaced by a rename over it, while the kept connection holds the old one.
  const fs::path other = home() / "other.sqlite3";
  // Writes a complete copy as one file, with the content still in the write-ahead log included, so
  // it can be moved without companions.
  sql("VACUUM INTO '" + other.string() + "';");
  test::run_sqlite3(other, "DELETE FROM files_fts; DELETE FROM files;");
  // The rename puts another file under the same path while an open connection keeps the old one
  // alive. Only a search that notices the change finds the emptied tables.
  fs::rename(other, db_path());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path().string() + suffix);
  EXPECT_EQ(hit_paths("alpha"), std::vector<std::string>{});

  // Fills the emptied index again with c.txt, the one hit every thread below expects.
  run(docs());
  {
    std::vector<std::thread> threads;
    // The threads only count correct answers; the check waits until all are joined. 6 threads with
    // 25 searches each make 150, so one wrong or failed search is enough to miss it.
    std::atomic<int> right{0};
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto result = search_library("alpha third", std::nullopt);
          if (result && result->hits.size() == 1 && fs::path(result->hits[0].path).filename() == "c.txt") ++right;
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 150);
  }

  // A latch another client sets fails the next search, as an opening would.
  sql("INSERT INTO archivon_security_state (key, value, recorded_at) VALUES ('" + std::string(kRotationLatchKey) +
      "', 'rotation_required', 1);");
  // The last searches succeeded, so the latch must be read again for each search, not just when
  // the connection is opened.
  auto latched = search_library("alpha", std::nullopt);
  ASSERT_FALSE(latched);
  EXPECT_EQ(latched.error().code, kRotationRequiredCode);
}

}  // namespace
}  // namespace zorvik::archivon
