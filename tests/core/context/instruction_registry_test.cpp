// Opening the instruction store: the schema and the compiled-in rows, what a second open
// keeps, and how skill folders become records, forks or nothing.
#include "core/context/instructions/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <span>
#include <thread>

#include "core/context/instructions/compiled.h"
#include "instruction_fixtures.h"

namespace zorvik::context {
namespace {

namespace fs = std::filesystem;

using zorvik::test::write_file;

// Returns the first match in the order of the records, or null. The pointer leads into
// reg.records, so it must not outlive the registry, and a registry returned by open() has to be
// held in a variable first.
const InstructionRecord* find(const InstructionRegistry& reg, std::string_view prefix) {
  for (const auto& r : reg.records) {
    if (r.instruction_id.starts_with(prefix)) return &r;
  }
  return nullptr;
}

std::vector<std::string> ids_with_prefix(const InstructionRegistry& reg, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : reg.records) {
    if (r.instruction_id.starts_with(prefix)) out.push_back(r.instruction_id);
  }
  return out;
}

// The static list is built once and lives to the end of the program, so the returned reference
// stays valid after the call. An unknown id throws, which fails the calling test at once.
const InstructionRecord& compiled(std::string_view id) {
  static const std::vector<InstructionEntry> all = compiled_instruction_entries();
  for (const auto& e : all) {
    if (e.instruction_id == id) return e;
  }
  throw std::logic_error("no compiled instruction " + std::string(id));
}

// The last part of a user record's id: the first 12 hex digits of the hash of the resolved path.
// It depends on the path and not on the text, so an edited skill keeps its id while equal folder
// names in two roots get different ones. The file must exist, since canonical fails otherwise.
std::string digest12(const fs::path& skill_md) {
  return sha256_hex_text(fs::canonical(skill_md).string()).substr(0, 12);
}

// Counts the commits other connections made to a store file while it lives: an open may take
// the connection an earlier one kept, whose own change count already holds that one's writes.
class CommitWatch {
 public:
  // The file must already exist, because the flags do not let SQLite create it. Only commits made
  // after this point count, so a test builds the watch after its own preparing writes.
  explicit CommitWatch(const fs::path& file)
      : db_(sqlite::Database::open(file, SQLITE_OPEN_READWRITE).value()), start_(version()) {}
  bool saw_commits() const { return version() != start_; }

 private:
  // SQLite changes this value on a connection when another connection has committed to the file.
  // Commits of the asking connection itself leave it as it was.
  std::int64_t version() const { return test::query_count(db_, "PRAGMA data_version"); }
  // Declared before start_, as members are initialised in this order and version() already queries
  // db_ while start_ is being set.
  sqlite::Database db_;
  std::int64_t start_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // This must match the folder that open_instruction_registry() derives from HOME, because the
  // first test opens through HOME and then looks for the store here.
  fs::path data() const { return home_.path() / ".zorvik-studio"; }
  fs::path root1() const { return data() / "agent-runtime" / "workspace" / "skills"; }
  fs::path root2() const { return data() / "skills"; }
  // The registry owns its connection. Tests put an open in a block or use it as a temporary when
  // the next open is meant to find that connection given back.
  InstructionRegistry open() {
    auto reg = open_instruction_registry_in(data());
    EXPECT_TRUE(reg.has_value()) << (reg ? "" : reg.error().message);
    return std::move(*reg);
  }
  zorvik::test::TempDir home_;
};

TEST_F(RegistryTest, AFreshFolderGetsTheSchemaAndTheTwentyCompiledRows) {
  zorvik::test::ScopedEnv env("HOME", home_.path().string());
  auto reg = open_instruction_registry();
  ASSERT_TRUE(reg.has_value());
  ASSERT_EQ(reg->records.size(), 20u);
  EXPECT_EQ(reg->records.front().instruction_id, "capability.archivon-embedding");
  EXPECT_EQ(reg->records.back().instruction_id, "policy.instruction-adherence");
  // The records come back ordered by id, which is why the front and back checks above can name
  // fixed entries.
  EXPECT_TRUE(std::is_sorted(reg->records.begin(), reg->records.end(),
                             [](const auto& a, const auto& b) { return a.instruction_id < b.instruction_id; }));
  EXPECT_TRUE(fs::exists(data() / "instructions.sqlite3"));

  const auto& db = reg->connection;
  EXPECT_EQ(test::query_count(db, "SELECT count(*) FROM instruction_records"), 20);
  EXPECT_EQ(test::query_count(db, "SELECT count(*) FROM instruction_fts"), 20);
  EXPECT_EQ(test::query_count(db,
                              "SELECT count(*) FROM sqlite_master WHERE name IN "
                              "('instruction_records', 'instruction_fts', 'idx_instruction_scope_trust')"),
            3);
  // In WAL mode readers carry on while another connection holds the write lock. The test that
  // opens the registry during a foreign BEGIN IMMEDIATE depends on it.
  EXPECT_EQ(test::query_text(db, "SELECT ?1 || journal_mode FROM pragma_journal_mode", ""), "wal");

  const InstructionRecord* adherence = find(*reg, "policy.instruction-adherence");
  ASSERT_NE(adherence, nullptr);
  EXPECT_EQ(adherence->content.size(), 144u);
  EXPECT_EQ(adherence->trust, InstructionTrust::PlatformPolicy);
  EXPECT_TRUE(adherence->mandatory);
  // The JSON is compared as text, so the order of the members and the explicit nulls are pinned as
  // well as the values.
  EXPECT_EQ(test::query_text(db, "SELECT provenance_json FROM instruction_records WHERE instruction_id = ?1",
                             "policy.governed-action"),
            R"({"source":"compiled_builtin","sourcePath":null,"forkedFrom":null,"sourceVersion":"1.0.0",)"
            R"("parentVersion":null,"parentHash":null,"signer":"quillmere-release"})");
}

TEST_F(RegistryTest, NoHomeFolderIsAnIoError) {
  // One variable is unset and the other holds only spaces, so both ways of having no home are
  // covered: a blank value counts like a missing one.
  zorvik::test::ScopedEnv home("HOME", std::nullopt);
  zorvik::test::ScopedEnv profile("USERPROFILE", "  ");
  auto reg = open_instruction_registry();
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message, "instruction index I/O failed: HOME and USERPROFILE are unset or blank");
}

TEST_F(RegistryTest, ASecondOpenWritesNothingAndKeepsStoredEmbeddings) {
  {
    auto reg = open();
    const InstructionRecord* files = find(reg, "capability.local-files");
    // Both numbers are exact as floats, so the stored JSON text can be compared literally further
    // down.
    ASSERT_TRUE(upsert_instruction_record(reg.connection, *files, {"model-1", std::vector<float>{0.25f, 1}}).value());
  }
  // Built after the upsert so that its commit is not counted. What remains to be seen is whatever
  // the second open writes, which must be nothing, since rewriting the unchanged row could drop
  // its embedding.
  const CommitWatch watch(data() / "instructions.sqlite3");
  auto again = open();
  EXPECT_FALSE(watch.saw_commits());
  EXPECT_EQ(
      test::query_text(again.connection, "SELECT embedding_json FROM instruction_records WHERE instruction_id = ?1",
                       "capability.local-files"),
      "[0.25,1]");
}

// The connection an open leaves is taken by the next open of the same store file (a temporary
// table, which lives only with its connection, shows which one an open got), sees what other
// connections wrote meanwhile, and is never used once the path names another file.
TEST_F(RegistryTest, AKeptConnectionServesOnlyTheFileItWasOpenedOn) {
  const fs::path store = data() / "instructions.sqlite3";
  // A failed ASSERT inside a lambda leaves only the lambda, not the test. The create flag lets the
  // same helper build the replacement store from nothing.
  const auto other_connection = [&](const fs::path& file, const char* sql) {
    auto db = sqlite::Database::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_script(sql));
  };
  const auto remove_store = [&](const fs::path& file) {
    // The -wal and -shm files belong to the database file beside them. Left behind, they would be
    // paired with the next file of that name, so all three go. Removing one that does not exist is
    // no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  };
  struct Case {
    const char* what;
    std::function<void()> between;
    bool same_connection;
    const char* table_seen;  // a table the second open must find in its store, if any
  };
  const Case cases[] = {
      {"nothing in between", [] {}, true, nullptr},
      {"another connection wrote",
       [&] { other_connection(store, "CREATE TABLE written_elsewhere(x); INSERT INTO written_elsewhere VALUES (1);"); },
       true, "written_elsewhere"},
      {"the store removed", [&] { remove_store(store); }, false, nullptr},
      {"the store replaced",
       [&] {
         // The replacement is built under another name and then renamed, so the path stays the
         // same while the file behind it is a different one. A check of the path alone would not
         // notice.
         const fs::path next = data() / "replacement.sqlite3";
         other_connection(next, "CREATE TABLE from_replacement(x);");
         remove_store(store);
         fs::rename(next, store);
       },
       false, "from_replacement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto first = open();
      // The block around this ends the first registry, so its connection is free for the second
      // open. Without that the second open could not be given the same one.
      ASSERT_TRUE(first.connection.execute_script("CREATE TEMP TABLE this_connection(x);"));
    }
    c.between();
    auto second = open();
    EXPECT_EQ(second.records.size(), 20u);
    // A temporary table is listed in temp.sqlite_master of its own connection only: a count of 1
    // means the kept connection was reused, 0 that a new one was opened.
    EXPECT_EQ(
        test::query_count(second.connection, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'this_connection'"),
        c.same_connection ? 1 : 0);
    // The table exists only in the file now at the path, so finding it shows that the second open
    // reads the current store and not the earlier one.
    if (c.table_seen) {
      const std::string sql = std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + c.table_seen + "'";
      EXPECT_EQ(test::query_count(second.connection, sql.c_str()), 1);
    }
    // A removed or replaced store has to get its schema and the compiled rows again, and a reused
    // one must not gain duplicates.
    EXPECT_EQ(test::query_count(second.connection, "SELECT count(*) FROM instruction_records"), 20);
    if (!c.same_connection) continue;
    // The reused connection may serve the next case too, where creating a temporary table of the
    // same name would fail.
    ASSERT_TRUE(second.connection.execute_script("DROP TABLE temp.this_connection;"));
  }
}

TEST_F(RegistryTest, ACompiledTextThatChangedIsRewrittenWithoutItsEmbedding) {
  {
    auto reg = open();
    // The row as an older version of the program left it: another text with an embedding.
    auto older = *find(reg, "capability.screen-vision");
    older.content = "an older wording";
    // The hash is computed again so that the row agrees with itself and differs from the compiled
    // entry in both text and hash.
    older.content_hash = sha256_hex_text(older.content);
    ASSERT_TRUE(upsert_instruction_record(reg.connection, older, {"model-1", std::vector<float>{1}}).value());
  }
  auto reg = open();
  const auto& db = reg.connection;
  // Joining NULL to a text gives NULL in SQL, so coalesce turns a missing embedding into a visible
  // word. The embedding has to go with the old text, as it was stored for that wording.
  constexpr const char* kRow =
      "SELECT content || '|' || coalesce(embedding_json, 'NULL') FROM instruction_records "
      "WHERE instruction_id = ?1";
  EXPECT_EQ(test::query_text(db, kRow, "capability.screen-vision"),
            compiled("capability.screen-vision").content + "|NULL");
}

TEST_F(RegistryTest, SkillFoldersThatAreNotPlainFilesInsideTheRootMakeNoRecord) {
  const fs::path outside = home_.path() / "outside";
  write_file(outside / "SKILL.md", "outside text");
  write_file(outside / "real" / "SKILL.md", "a real folder elsewhere");
  // An empty SKILL.md makes no record, and neither does a directory of that name on the next line.
  write_file(root1() / "empty" / "SKILL.md", "");
  fs::create_directories(root1() / "directory" / "SKILL.md");
  write_file(root1() / "target" / "other.md", "inside text");
  fs::create_directories(root1() / "link-inside");
  // Even a link whose target lies inside the root is refused: SKILL.md itself has to be a regular
  // file.
  fs::create_symlink(root1() / "target" / "other.md", root1() / "link-inside" / "SKILL.md");
  fs::create_directories(root1() / "link-outside");
  fs::create_symlink(outside / "SKILL.md", root1() / "link-outside" / "SKILL.md");
  // Here the skill folder is the link and the SKILL.md behind it is a plain file, so looking at
  // the file alone would let in text from outside the root.
  fs::create_directory_symlink(outside / "real", root1() / "folder-link");
  fs::create_directories(root1() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before the read or the open would hang.
  ASSERT_EQ(::mkfifo((root1() / "fifo" / "SKILL.md").c_str(), 0600), 0);
  // A lone 0xE9 byte is not valid UTF-8. Such content only drops this skill, whereas a folder name
  // that is not UTF-8 fails the whole open.
  write_file(root1() / "latin1" / "SKILL.md", "caf\xe9");
  write_file(root1() / "loose-file.md", "not a folder");

  auto reg = open();
  // The prefix covers both user-skill. and user-fork. ids, so neither kind may appear.
  EXPECT_EQ(ids_with_prefix(reg, "user-"), std::vector<std::string>{});
  EXPECT_EQ(reg.records.size(), 20u);
}

TEST_F(RegistryTest, APlainSkillFolderBecomesAWorkspaceSkill) {
  write_file(root1() / "My Skill!" / "SKILL.md", "Do the thing.");
  auto reg = open();
  const InstructionRecord* skill = find(reg, "user-skill.");
  ASSERT_NE(skill, nullptr);
  // The id carries the normalised folder name, "my skill", and the path digest, while the name
  // keeps the folder's own spelling.
  EXPECT_EQ(skill->instruction_id, "user-skill.my skill." + digest12(root1() / "My Skill!" / "SKILL.md"));
  EXPECT_EQ(skill->name, "My Skill!");
  EXPECT_EQ(skill->version, "user-skill.v1");
  EXPECT_EQ(skill->priority, 0);
  EXPECT_EQ(skill->provenance.sourcePath, fs::canonical(root1() / "My Skill!" / "SKILL.md").string());
  const auto& db = reg.connection;
  // The store keeps namespace and scope as words but trust as a number, so this pins the stored
  // form and not just the record in memory.
  EXPECT_EQ(test::query_text(db,
                             "SELECT namespace || ',' || scope || ',' || trust FROM instruction_records "
                             "WHERE instruction_id = ?1",
                             skill->instruction_id),
            "behavior,workspace,3");
}

TEST_F(RegistryTest, AnOfficialBuiltInCopyMakesNoRecordAndAChangedOneIsAFork) {
  const std::string shipped(*builtin_skill_document("reve-image"));
  write_file(root1() / "reve-image" / "SKILL.md", shipped);
  // A copy with a closing code fence added still counts as the official text, because the fenced
  // form is among the hashes accepted for a built-in document.
  write_file(root1() / "instruction-adherence" / "SKILL.md",
             std::string(*builtin_skill_document("instruction-adherence")) + "\n```\n");
  // The temporary registry lives until the end of the statement and the ids are copied out of it.
  // It is gone before the file changes below.
  EXPECT_EQ(ids_with_prefix(open(), "user-"), std::vector<std::string>{});

  write_file(root1() / "reve-image" / "SKILL.md", shipped + "\r\nAlso keep a copy in Pictures.\r\n");
  auto reg = open();
  const InstructionRecord* fork = find(reg, "user-fork.");
  ASSERT_NE(fork, nullptr);
  const InstructionRecord& parent = compiled("capability.reve-image");
  EXPECT_EQ(fork->instruction_id, "user-fork.reve-image." + digest12(root1() / "reve-image" / "SKILL.md"));
  EXPECT_EQ(fork->provenance.forkedFrom, "capability.reve-image");
  // With no marker beside the file, the parent is the document built into the program, so its hash
  // and version are recorded.
  EXPECT_EQ(fork->provenance.parentHash, sha256_hex_text(shipped));
  EXPECT_EQ(fork->provenance.parentVersion, "1.0.0");
  // A fork takes aliases, triggers and requirements from its parent, but not what gives the parent
  // authority: the signer is empty, trust is User and the record is not mandatory.
  EXPECT_EQ(fork->provenance.signer, std::nullopt);
  EXPECT_EQ(fork->aliases, parent.aliases);
  EXPECT_EQ(fork->triggers, parent.triggers);
  EXPECT_EQ(fork->requires_, parent.requires_);
  EXPECT_EQ(fork->trust, InstructionTrust::User);
  EXPECT_EQ(fork->priority, 100);
  EXPECT_EQ(fork->namespace_, InstructionNamespace::Capability);
  EXPECT_EQ(fork->scope, InstructionScope::Workspace);
  EXPECT_FALSE(fork->mandatory);
}

TEST_F(RegistryTest, AMarkerVouchesForTheTextItHashes) {
  const std::string fenced = std::string(*builtin_skill_document("reve-image")) + "\n```\n";
  // The marker holds the hash of the fenced built-in text and not of the SKILL.md beside it. That
  // is what makes it acceptable as a statement of what was installed.
  const std::string marker_hash = sha256_hex_text(fenced);
  const std::string marker =
      R"({"contentHash": ")" + marker_hash + R"(", "source": "official-bundled", "version": "0.2.70"})";
  // A changed text under a marker from the installer: a fork whose parent is what was installed.
  write_file(root1() / "reve-image" / "SKILL.md", "my own image rules");
  write_file(root1() / "reve-image" / ".quillmere-base.json", marker);
  // A marker naming a hash that no built-in text has vouches for nothing.
  write_file(root2() / "Reve Image" / "SKILL.md", "other rules");
  // The hash does match the file beside the marker, but that is not enough. The marker is ignored,
  // so the parent falls back to the built-in document and version 1.0.0 instead of 9.9.9.
  write_file(root2() / "Reve Image" / ".quillmere-base.json",
             R"({"contentHash": ")" + sha256_hex_text("other rules") + R"(", "version": "9.9.9"})");

  auto reg = open();
  auto forks = ids_with_prefix(reg, "user-fork.reve-image.");
  // "Reve Image" and "reve-image" normalise to the same words, so both folders fork the same
  // compiled entry. The path digest keeps their ids apart.
  ASSERT_EQ(forks.size(), 2u);
  for (const auto& r : reg.records) {
    if (!r.instruction_id.starts_with("user-fork.")) continue;
    // The second root's folder also names the compiled entry as its parent, not the fork that the
    // first root made.
    EXPECT_EQ(r.provenance.forkedFrom, "capability.reve-image");
    if (r.name == "reve-image") {
      EXPECT_EQ(r.provenance.parentHash, marker_hash);
      EXPECT_EQ(r.provenance.parentVersion, "0.2.70");
    } else {
      EXPECT_EQ(r.provenance.parentHash, sha256_hex_text(*builtin_skill_document("reve-image")));
      EXPECT_EQ(r.provenance.parentVersion, "1.0.0");
    }
  }
}

TEST_F(RegistryTest, ANameThatNormalizesLikeACompiledOneIsAlwaysAFork) {
  // The text is identical to the compiled one and still makes a fork. For this name there is no
  // built-in skill document that a copy could match, as the hash test near the end of the file
  // shows.
  write_file(root1() / "Local Files" / "SKILL.md", compiled("capability.local-files").content);
  auto reg = open();
  const InstructionRecord* fork = find(reg, "user-fork.local-files.");
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->name, "Local Files");
  EXPECT_EQ(fork->provenance.parentHash, compiled("capability.local-files").content_hash);
}

TEST_F(RegistryTest, TheSecondRootForksWhatTheFirstRootAdded) {
  write_file(root1() / "meeting-notes" / "SKILL.md", "Summarize meetings.");
  write_file(root2() / "meeting-notes" / "SKILL.md", "Summarize meetings my way.");
  auto reg = open();
  const std::string first_id = "user-skill.meeting notes." + digest12(root1() / "meeting-notes" / "SKILL.md");
  const std::string fork_id = "user-fork.meeting-notes." + digest12(root2() / "meeting-notes" / "SKILL.md");
  const InstructionRecord* first = find(reg, first_id);
  const InstructionRecord* fork = find(reg, fork_id);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(fork, nullptr);
  // The first root is handled before the second, so its new skill is already there to be a parent.
  // A skill that is itself the user's can be forked like a compiled entry, and it passes on its
  // hash, version and namespace.
  EXPECT_EQ(fork->provenance.forkedFrom, first_id);
  EXPECT_EQ(fork->provenance.parentHash, first->content_hash);
  EXPECT_EQ(fork->provenance.parentVersion, "user-skill.v1");
  EXPECT_EQ(fork->namespace_, InstructionNamespace::Behavior);
}

TEST_F(RegistryTest, RemovedSkillsStayInTheStoreButLeaveTheRegistry) {
  write_file(root2() / "travel" / "SKILL.md", "Plan trips.");
  ASSERT_EQ(ids_with_prefix(open(), "user-skill.travel.").size(), 1u);
  fs::remove_all(root2() / "travel");
  auto reg = open();
  EXPECT_EQ(ids_with_prefix(reg, "user-skill.").size(), 0u);
  // 20 compiled rows and the travel skill make 21. The registry lists what the folders hold now,
  // while the row and its search entry remain, so counting rows does not count the current skills.
  EXPECT_EQ(test::query_count(reg.connection, "SELECT count(*) FROM instruction_records"), 21);
  EXPECT_EQ(test::query_count(reg.connection, "SELECT count(*) FROM instruction_fts"), 21);
}

TEST_F(RegistryTest, AFolderNameThatIsNotUtf8FailsTheOpen) {
  // The byte 0xFF never occurs in UTF-8, so the path cannot be turned into text for a record. The
  // open reports an error and does not skip the folder.
  write_file(root1() / "bad\xff" / "SKILL.md", "text");
  auto reg = open_instruction_registry_in(data());
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message, "instruction index I/O failed: path contains invalid UTF-8 characters");
}

// Waits until files written before the call have a change time the registry may keep a stamp
// of: one in an earlier second than the one before now.
void wait_until_written_files_settle() {
  using namespace std::chrono;
  // Whole seconds are compared. A file written during second 100 is still too recent at 101, where
  // the second before now is 100 itself. At 102 that is 101, so 100 lies before it and the wait
  // may end.
  const auto written = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  while (duration_cast<seconds>(system_clock::now().time_since_epoch()).count() < written + 2) {
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// A missing record gives a marker text, so an absent skill shows up as a failed comparison and not
// as a null dereference.
std::string record_text(const InstructionRegistry& reg, std::string_view prefix) {
  const InstructionRecord* r = find(reg, prefix);
  return r == nullptr ? "<none>" : r->content;
}

TEST_F(RegistryTest, KeptSkillFilesGiveTheAnswersOfFreshReadsWhateverChanged) {
  const std::string fenced = std::string(*builtin_skill_document("reve-image")) + "\n```\n";
  auto marker = [&](std::string_view version) {
    return R"({"contentHash": ")" + sha256_hex_text(fenced) + R"(", "version": ")" + std::string(version) + R"("})";
  };
  write_file(root1() / "alpha" / "SKILL.md", "alpha rules, first");
  write_file(root1() / "bravo" / "SKILL.md", "bravo rules, first");
  write_file(root2() / "charlie" / "SKILL.md", "charlie rules");
  write_file(root2() / "reve-image" / "SKILL.md", "my own image rules");
  write_file(root2() / "reve-image" / ".quillmere-base.json", marker("0.2.70"));
  // Without the wait the files would be too recent for their stamps to be kept, and the next open
  // would read them all anyway.
  wait_until_written_files_settle();
  {
    auto first = open();
    // One row for each of the four SKILL.md files. The marker has no row of its own, yet a change
    // to it must still be noticed below.
    EXPECT_EQ(test::query_count(first.connection, "SELECT count(*) FROM instruction_skill_files"), 4);
    EXPECT_EQ(find(first, "user-fork.reve-image.")->provenance.parentVersion, "0.2.70");
  }

  // Each change keeps the size and the modification time, so only the inode or the change time
  // tells it apart.
  auto keep_time = [](const fs::path& file, auto&& change) {
    // Setting the modification time back is itself a change to the file's metadata, so the change
    // time moves on and still gives the rewrite away.
    const auto time = fs::last_write_time(file);
    change();
    fs::last_write_time(file, time);
  };
  const fs::path alpha = root1() / "alpha" / "SKILL.md";
  // "first" and "later" have the same length, so the size cannot reveal the new text.
  keep_time(alpha, [&] { write_file(alpha, "alpha rules, later"); });
  const fs::path bravo = root1() / "bravo" / "SKILL.md";
  const fs::path other = root1() / "bravo" / "SKILL.new";
  write_file(other, "bravo rules, later");
  fs::last_write_time(other, fs::last_write_time(bravo));
  // The rename puts another inode at the old path, with the size and modification time of the file
  // it replaces.
  fs::rename(other, bravo);
  fs::remove_all(root2() / "charlie");
  write_file(root2() / "delta" / "SKILL.md", "delta rules");
  const fs::path marker_file = root2() / "reve-image" / ".quillmere-base.json";
  keep_time(marker_file, [&] { write_file(marker_file, marker("0.2.71")); });

  auto kept = open();
  EXPECT_EQ(record_text(kept, "user-skill.alpha."), "alpha rules, later");
  EXPECT_EQ(record_text(kept, "user-skill.bravo."), "bravo rules, later");
  EXPECT_EQ(record_text(kept, "user-skill.charlie."), "<none>");
  EXPECT_EQ(record_text(kept, "user-skill.delta."), "delta rules");
  EXPECT_EQ(find(kept, "user-fork.reve-image.")->provenance.parentVersion, "0.2.71");

  // The same records as an open that keeps nothing and reads every file.
  ASSERT_TRUE(
      kept.connection.execute_script("DELETE FROM instruction_skill_files; DELETE FROM instruction_registry_state;"));
  // Clearing both tables removes the kept file contents and the saved records, so this open has to
  // work everything out from the folders. Equal results show that the shortcuts change nothing.
  EXPECT_EQ(open().records, kept.records);
}

TEST_F(RegistryTest, AnUnchangedSkillFileIsTakenFromTheStoreUntilItsStampChanges) {
  const fs::path skill = root1() / "travel" / "SKILL.md";
  write_file(skill, "Plan trips.");
  wait_until_written_files_settle();
  {
    auto first = open();
    // What the store keeps stands in for the file: an open that read it would not see this.
    auto changed = first.connection.prepare(
        "UPDATE instruction_skill_files SET content = 'Kept text.', content_hash = ?1 WHERE path = ?2");
    // The content and its hash are replaced together so that the kept row stays consistent.
    ASSERT_TRUE(changed);
    ASSERT_TRUE(changed->bind(1, sha256_hex_text("Kept text.")));
    ASSERT_TRUE(changed->bind(2, fs::canonical(skill).string()));
    ASSERT_TRUE(changed->run());
    // Nor would an open that takes the saved records: they came from the file.
    ASSERT_TRUE(first.connection.execute_script("UPDATE instruction_registry_state SET inputs = NULL;"));
  }
  {
    auto again = open();
    EXPECT_EQ(record_text(again, "user-skill.travel."), "Kept text.");
  }
  {
    // The open before this one saved its records again, so now there is nothing left to write.
    const CommitWatch watch(data() / "instructions.sqlite3");
    auto unchanged = open();
    EXPECT_FALSE(watch.saw_commits());
  }

  // Changing the permissions touches neither the content nor the modification time. The new change
  // time alone makes the kept row stale, so the real text comes back.
  fs::permissions(skill, fs::perms::owner_exec, fs::perm_options::add);  // a new change time only
  EXPECT_EQ(record_text(open(), "user-skill.travel."), "Plan trips.");
}

TEST_F(RegistryTest, AFileChangedWithinTheLastSecondIsReadEveryTime) {
  const fs::path skill = root1() / "notes" / "SKILL.md";
  write_file(skill, "notes, first");
  const auto time = fs::last_write_time(skill);
  EXPECT_EQ(record_text(open(), "user-skill.notes."), "notes, first");
  // Written again at once, possibly within the same clock tick: the same stamp, other content.
  write_file(skill, "notes, later");
  // The same length and the same modification time as before, and there is no wait: only reading
  // the file again can tell the two texts apart.
  fs::last_write_time(skill, time);
  auto reg = open();
  EXPECT_EQ(record_text(reg, "user-skill.notes."), "notes, later");
  // No row is kept for so recent a file, since its stamp could not rule out another write within
  // the same second.
  EXPECT_EQ(test::query_count(reg.connection, "SELECT count(*) FROM instruction_skill_files"), 0);
}

// The size and modification time of a file, none when it is missing.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> file_state(const fs::path& file) {
  // The error_code overloads do not throw. A missing file gives an empty value, so a -wal file
  // that is absent both before and after compares as equal.
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  const auto time = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  return std::make_pair(size, time);
}

// The fenced built-in text is one that a marker may vouch for, so the version given here appears
// as the fork's parentVersion. Versions of the same length, such as 0.2.70 and 0.2.71, leave the
// file size unchanged.
std::string reve_marker(std::string_view version) {
  const std::string fenced = std::string(*builtin_skill_document("reve-image")) + "\n```\n";
  return R"({"contentHash": ")" + sha256_hex_text(fenced) + R"(", "version": ")" + std::string(version) + R"("})";
}

// The records an open gives when it keeps nothing and reads every file.
std::vector<InstructionRecord> records_read_afresh(const fs::path& data_folder) {
  {
    auto db = open_instruction_database(data_folder / "instructions.sqlite3");
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->execute_script("DELETE FROM instruction_registry_state; DELETE FROM instruction_skill_files;"));
  }
  auto reg = open_instruction_registry_in(data_folder);
  EXPECT_TRUE(reg.has_value()) << (reg ? "" : reg.error().message);
  // After a failed open an empty list is returned, so the caller's comparison fails too and the
  // missing registry is never dereferenced.
  return reg ? std::move(reg->records) : std::vector<InstructionRecord>{};
}

TEST_F(RegistryTest, AnUnchangedOpenTakesTheSavedRecordsWithoutReadingOrWriting) {
  write_file(root1() / "alpha" / "SKILL.md", "alpha rules");
  write_file(root2() / "reve-image" / "SKILL.md", "my own image rules");
  write_file(root2() / "reve-image" / ".quillmere-base.json", reve_marker("0.2.70"));
  wait_until_written_files_settle();
  const std::vector<InstructionRecord> read = open().records;
  // 20 compiled entries, the alpha skill and the fork of reve-image.
  ASSERT_EQ(read.size(), 22u);

  // Another connection holds the write lock all along, as a long write of another process does:
  // an open that has nothing to write neither waits for it nor fails.
  const fs::path db_file = data() / "instructions.sqlite3";
  auto writer = sqlite::Database::open(db_file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer.has_value());
  // BEGIN IMMEDIATE takes the write lock at once without changing anything, so the file states
  // taken next would differ later only if the open wrote something.
  ASSERT_TRUE(writer->execute_script("BEGIN IMMEDIATE;"));
  const auto db_before = file_state(db_file);
  const auto wal_before = file_state(db_file.string() + "-wal");
  {
    auto again = open_instruction_registry_in(data());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->records, read);
  }
  EXPECT_EQ(file_state(db_file), db_before);
  EXPECT_EQ(file_state(db_file.string() + "-wal"), wal_before);
  // The lock is given up here because the same connection makes its own update below.
  ASSERT_TRUE(writer->execute_script("ROLLBACK;"));

  // The saved records stand in for the files: an open that read them would not see this.
  std::vector<InstructionRecord> saved = read;
  for (InstructionRecord& r : saved) {
    if (r.instruction_id.starts_with("user-skill.alpha.")) r.content = "Saved text.";
  }
  // The altered list is encoded in the store's own format. Only the records column is replaced, so
  // the saved inputs still match the files and the open accepts the row.
  const std::string bytes = instruction_records_bytes(saved);
  auto replace = writer->prepare("UPDATE instruction_registry_state SET records = ?1");
  ASSERT_TRUE(replace.has_value());
  ASSERT_TRUE(replace->bind_blob(1, std::as_bytes(std::span(bytes.data(), bytes.size()))));
  ASSERT_TRUE(replace->run());
  EXPECT_EQ(record_text(open(), "user-skill.alpha."), "Saved text.");
}

// The saved records a kept connection read are taken again without a read only while the store
// is as it was: a commit of another connection, and one of the kept connection itself (which
// SQLite's data version does not show to it), make the next open read them again.
TEST_F(RegistryTest, SavedRecordsKeptWithTheConnectionGiveWayToAnyCommit) {
  const auto saved_with = [](const std::vector<InstructionRecord>& records, std::string_view text) {
    std::vector<InstructionRecord> changed = records;
    // Only one content is altered. It has to differ from call to call, so that each later open
    // shows which version of the saved records it used.
    changed.front().content = std::string(text);
    return instruction_records_bytes(changed);
  };
  const auto overwrite_saved = [](const sqlite::Database& db, const std::string& bytes) {
    auto replace = db.prepare("UPDATE instruction_registry_state SET records = ?1");
    ASSERT_TRUE(replace.has_value());
    ASSERT_TRUE(replace->bind_blob(1, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    ASSERT_TRUE(replace->run());
  };
  const std::vector<InstructionRecord> first = open().records;
  ASSERT_EQ(first.size(), 20u);
  // The equality holds for a fresh read of the store as well. The overwrites below are what tell a
  // stale copy in memory from the current row.
  EXPECT_EQ(open().records, first);  // taken from the kept connection's memory

  {
    auto reg = open();
    overwrite_saved(reg.connection, saved_with(first, "written through the kept connection"));
  }
  EXPECT_EQ(open().records.front().content, "written through the kept connection");

  auto other = sqlite::Database::open(data() / "instructions.sqlite3", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  overwrite_saved(*other, saved_with(first, "written by another connection"));
  // The first of these opens has to drop the copy in memory and read the row. The second may use
  // memory again and must then give the new text, not the one from before.
  EXPECT_EQ(open().records.front().content, "written by another connection");
  EXPECT_EQ(open().records.front().content, "written by another connection");
}

// One change between two opens, made after the first saved its records.
struct RegistryChange {
  const char* what;
  std::function<void(const fs::path& data)> make;
  bool changes_records = true;  // false: only what the store saved changed
};

TEST_F(RegistryTest, EveryChangeIsSeenByTheNextOpen) {
  // All replacement texts below have the length of the text they replace, for instance "ALPHA
  // rules" for "alpha rules", so the size does not change either.
  auto keep_time = [](const fs::path& file, std::string_view text) {
    const auto time = fs::last_write_time(file);
    write_file(file, text);
    fs::last_write_time(file, time);
  };
  auto root_of = [](const fs::path& data) { return data / "agent-runtime" / "workspace" / "skills"; };
  auto run_sql = [](const fs::path& data, const char* sql) {
    // The handle ends with the lambda. The open that follows meets these edits as commits made
    // outside any registry.
    auto db = open_instruction_database(data / "instructions.sqlite3");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute_script(sql));
  };
  const std::vector<RegistryChange> changes = {
      {"a file rewritten with its size and modification time",
       [&](const fs::path& d) { keep_time(root_of(d) / "alpha" / "SKILL.md", "ALPHA rules"); }},
      {"a file replaced by a rename, with its size and modification time",
       [&](const fs::path& d) {
         const fs::path file = root_of(d) / "alpha" / "SKILL.md";
         const fs::path other = root_of(d) / "alpha" / "SKILL.new";
         write_file(other, "alpha RULES");
         fs::last_write_time(other, fs::last_write_time(file));
         fs::rename(other, file);
       }},
      {"a skill folder added", [&](const fs::path& d) { write_file(d / "skills" / "bravo" / "SKILL.md", "bravo"); }},
      {"a skill folder removed", [&](const fs::path& d) { fs::remove_all(root_of(d) / "alpha"); }},
      {"a skill folder renamed", [&](const fs::path& d) { fs::rename(root_of(d) / "alpha", root_of(d) / "alpha2"); }},
      {"a skill folder replaced by a link to it",
       [&](const fs::path& d) {
         // The folder moves out of the skills root before it is linked back. The text is still
         // reachable under the old path, but a link that leaves the root makes no record, so the
         // skill disappears.
         fs::rename(root_of(d) / "alpha", d / "alpha-elsewhere");
         fs::create_directory_symlink(d / "alpha-elsewhere", root_of(d) / "alpha");
       }},
      {"a marker added",
       [&](const fs::path& d) {
         // This folder had no marker, so its fork had version 1.0.0 as parent. With the marker
         // that becomes 0.3.0, although SKILL.md itself is untouched.
         write_file(root_of(d) / "reve-image" / ".quillmere-base.json", reve_marker("0.3.0"));
       }},
      {"a marker removed",
       [&](const fs::path& d) { fs::remove(d / "skills" / "reve-image" / ".quillmere-base.json"); }},
      {"a marker rewritten with its size and modification time",
       [&](const fs::path& d) {
         keep_time(d / "skills" / "reve-image" / ".quillmere-base.json", reve_marker("0.2.71"));
       }},
      {"the saved records cut short",
       [&](const fs::path& d) {
         // One byte is missing at the end, so the saved records must be found incomplete and built
         // again from the folders. The resulting records stay the same.
         run_sql(d, "UPDATE instruction_registry_state SET records = substr(records, 1, length(records) - 1);");
       },
       false},
      {"the saved state gone", [&](const fs::path& d) { run_sql(d, "DELETE FROM instruction_registry_state;"); },
       false},
  };

  // Every case in a home of its own, so that one wait lets all their files settle.
  std::vector<std::unique_ptr<zorvik::test::TempDir>> homes;
  std::vector<fs::path> data_folders;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Held by pointer in a list that lasts to the end of the test, so no folder is cleaned up
    // while its case still needs it.
    homes.push_back(std::make_unique<zorvik::test::TempDir>());
    const fs::path d = homes.back()->path() / ".zorvik-studio";
    data_folders.push_back(d);
    write_file(root_of(d) / "alpha" / "SKILL.md", "alpha rules");
    write_file(root_of(d) / "reve-image" / "SKILL.md", "my image rules");
    write_file(d / "skills" / "reve-image" / "SKILL.md", "my own image rules");
    write_file(d / "skills" / "reve-image" / ".quillmere-base.json", reve_marker("0.2.70"));
  }
  wait_until_written_files_settle();
  std::vector<std::vector<InstructionRecord>> before;
  for (const fs::path& d : data_folders) {
    // This first open of each home saves the records that the changes are then meant to make
    // stale.
    auto reg = open_instruction_registry_in(d);
    ASSERT_TRUE(reg.has_value()) << reg.error().message;
    before.push_back(std::move(reg->records));
  }
  for (std::size_t i = 0; i < changes.size(); ++i) changes[i].make(data_folders[i]);
  // Settled stamps: the next open may take saved records unless it sees the change.
  wait_until_written_files_settle();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].what);
    std::vector<InstructionRecord> seen;
    {
      auto reg = open_instruction_registry_in(data_folders[i]);
      ASSERT_TRUE(reg.has_value()) << reg.error().message;
      seen = std::move(reg->records);
    }
    if (changes[i].changes_records) {
      // Without this check a change with no effect on the records would pass the comparison below
      // even if the open had not noticed it.
      EXPECT_NE(seen, before[i]);
    }
    // The order matters: seen was taken while the saved state was still there, and the fresh read
    // deletes that state.
    EXPECT_EQ(seen, records_read_afresh(data_folders[i]));
  }
}

TEST_F(RegistryTest, ChangedCompiledInEntriesAreSeenByTheNextOpen) {
  write_file(root1() / "local-files" / "SKILL.md", "my local files rules");
  wait_until_written_files_settle();
  // Saves the fork together with what it took from its parent. No file changes after this, so the
  // next open can learn of the new entries only from the compiled list.
  ASSERT_EQ(ids_with_prefix(open(), "user-fork.local-files.").size(), 1u);

  // Another version of the program, with another text and triggers for the fork's parent.
  std::vector<InstructionEntry> compiled_now = compiled_instruction_entries();
  for (InstructionEntry& e : compiled_now) {
    if (e.instruction_id != "capability.local-files") continue;
    e.content = "newer local files text";
    // The hash has to follow the text, as an entry whose hash still named the old text would not
    // describe its content.
    e.content_hash = sha256_hex_text(e.content);
    e.triggers.push_back("newer trigger");
  }
  auto reg = open_instruction_registry_in(data(), compiled_now);
  ASSERT_TRUE(reg.has_value()) << reg.error().message;
  EXPECT_EQ(record_text(*reg, "capability.local-files"), "newer local files text");
  // The fork's own file is the same as before, but its triggers come from the parent. Saved
  // records are therefore only good for the compiled entries they were made with.
  EXPECT_EQ(find(*reg, "user-fork.local-files.")->triggers.back(), "newer trigger");
  EXPECT_EQ(test::query_text(reg->connection, "SELECT content FROM instruction_records WHERE instruction_id = ?1",
                             "capability.local-files"),
            "newer local files text");
}

TEST(InstructionRecords, BuiltInDocumentHashesMatchPlainAndFenced) {
  const std::string doc(*builtin_skill_document("instruction-adherence"));
  // The document contains CRLF line ends, so the hashes below stand for its exact bytes.
  // Converting the line ends would give another hash.
  EXPECT_TRUE(doc.find("\r\n") != std::string::npos);
  EXPECT_TRUE(matches_builtin_skill_hash("instruction-adherence", sha256_hex_text(doc)));
  EXPECT_TRUE(matches_builtin_skill_hash("instruction-adherence", sha256_hex_text(doc + "\n```\n")));
  // A hash counts only for the name it belongs to: the text of one built-in skill does not vouch
  // for another.
  EXPECT_FALSE(matches_builtin_skill_hash("reve-image", sha256_hex_text(doc)));
  EXPECT_FALSE(matches_builtin_skill_hash("local-files", sha256_hex_text(compiled("capability.local-files").content)));
  // The lookup uses the exact name, without the normalising that folder names get when a fork's
  // parent is looked for.
  EXPECT_EQ(builtin_skill_document("Reve-Image"), std::nullopt);
}

TEST(InstructionRecords, BaseMarkerReadsTextMembersOnly) {
  zorvik::test::TempDir dir;
  const fs::path marker = dir.path() / ".quillmere-base.json";
  EXPECT_FALSE(read_instruction_base_marker(dir.path()).has_value());  // no file

  // Valid JSON that is not an object still gives a marker, only without members. No marker at all
  // is the result for a missing file or for text that does not parse.
  write_file(marker, "[1, 2]");
  auto from_array = read_instruction_base_marker(dir.path());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->contentHash, std::nullopt);
  EXPECT_EQ(from_array->version, std::nullopt);

  // The number is not converted to text: version stays empty while contentHash from the same
  // object is kept.
  write_file(marker, R"({"contentHash": "abc", "version": 3})");
  auto mixed = read_instruction_base_marker(dir.path());
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->contentHash, "abc");
  EXPECT_EQ(mixed->version, std::nullopt);

  write_file(marker, "{not json");
  EXPECT_FALSE(read_instruction_base_marker(dir.path()).has_value());
}

}  // namespace
}  // namespace zorvik::context
