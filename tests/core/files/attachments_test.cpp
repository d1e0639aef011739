// Chat attachments: names and turn folders that cannot leave the attachments folder, the size
// cap, the kinds, saves of one name that never overwrite each other, and attachments.read with
// its containment, size and text rules, the last also through the broker's typed entry.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/files/attachments.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

using zorvik::test::write_file;

// Drives the saving and reading of chat attachments on real files under a temporary home and
// compares whole paths, contents and refusal texts. Raw bytes are turned into base64 save
// arguments, the save answers JSON, and the path in that answer is what the tests look up on disk
// or hand back to the reader. Refusals are flattened to "code: message" so that one string
// comparison covers both parts. The reading tests mostly write their files straight into the
// folder, because some of them need links or broken bytes; the last test joins both halves by
// reading a saved path through the broker.
AttachSaveFileArgs save_args(std::optional<std::string> turn, std::string name, std::string_view bytes,
                             std::optional<std::string> mime = std::nullopt) {
  return {std::move(turn), std::move(name), std::move(mime), base64::encode(bytes, base64::Form::standard)};
}

class Attachments : public broker::ToolCallHome {
 protected:
  // Spelled out here rather than asked of the code under test, so a save that lands elsewhere
  // fails the path comparisons.
  fs::path root() const { return home.path() / ".zorvik-studio" / "attachments"; }

  // A failed save is recorded without ending the test and gives an empty string, so the caller's
  // own path checks then fail too.
  std::string saved_path(const AttachSaveFileArgs& args) {
    auto saved = attach_save_file(args);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? (*saved)["path"].get<std::string>() : std::string();
  }

  // A read that succeeds gives the bare word "read", which cannot match an expected refusal.
  std::string read_failure(std::string_view path) {
    auto read = execute_attachments_read(path);
    return read ? "read" : read.error().code + ": " + read.error().message;
  }
};

TEST_F(Attachments, NamesAndTurnFoldersStayInsideTheAttachmentsFolder) {
  struct Case {
    std::optional<std::string> turn;
    std::string name;
    std::string stored;  // relative to the attachments folder; empty: "attachment-<uuid>"
  };
  // Each ".." and each separator of either kind becomes one underscore, so "../../x.txt" gives
  // four of them before "x.txt". Outer blanks and control characters, U+0085 included, are
  // dropped. An empty turn saves straight into the attachments folder, while an absent one goes to
  // "loose". Names are cut to 200 bytes without splitting a character: a two-byte letter and 200
  // "a" keep 198 "a", and 199 "a" before that letter lose the letter whole. The control-character
  // literal is split because "\x85b" would be read as one hex escape.
  const std::vector<Case> cases = {
      {"t1", "../../x.txt", "t1/____x.txt"},
      {"t1",
       " \t..a\x01\x7F\xC2\x85"
       "b.. ",
       "t1/_a"
       "b_"},
      {"..\\..", "x.txt", "___/x.txt"},
      {"../up", "y.txt", "__up/y.txt"},
      {"", "flat.txt", "flat.txt"},
      {std::nullopt, "none.txt", "loose/none.txt"},
      {"t2", " . . ", ""},
      {"t2", "\xC3\xA9" + std::string(200, 'a'), "t2/\xC3\xA9" + std::string(198, 'a')},
      {"t2", std::string(199, 'a') + "\xC3\xA9", "t2/" + std::string(199, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = saved_path(save_args(c.turn, c.name, "data"));
    if (c.stored.empty()) {
      EXPECT_EQ(path.parent_path(), root() / "t2");
      EXPECT_TRUE(path.filename().string().starts_with("attachment-"));
      // "attachment-" is 11 characters and a UUID in text form is 36.
      EXPECT_EQ(path.filename().string().size(), 11u + 36u);
    } else {
      EXPECT_EQ(path, root() / c.stored);
    }
    EXPECT_EQ(test::read_text_file(path), "data");
  }
}

TEST_F(Attachments, TheSameNameTwiceKeepsBothFilesEvenWhenSavedAtOnce) {
  const fs::path first = saved_path(save_args("t", "report.final.pdf", "one"));
  const fs::path second = saved_path(save_args("t", "report.final.pdf", "two"));
  EXPECT_EQ(first, root() / "t" / "report.final.pdf");
  EXPECT_EQ(second.parent_path(), first.parent_path());
  const std::string name = second.filename().string();
  // Fatal, because the substr below relies on this length. Only the last extension is split off:
  // "report.final" stays whole, followed by a dash and eight characters.
  ASSERT_EQ(name.size(), std::string("report.final-12345678.pdf").size()) << name;
  EXPECT_TRUE(name.starts_with("report.final-")) << name;
  EXPECT_TRUE(name.ends_with(".pdf")) << name;
  // "report.final-" takes 13 characters, so the eight from offset 13 are the suffix, which must be
  // lowercase hex.
  EXPECT_EQ(name.substr(13, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(test::read_text_file(first), "one");
  EXPECT_EQ(test::read_text_file(second), "two");

  // Many saves of one new name at the same moment: every one keeps its own file.
  constexpr int kSavers = 8;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> paths(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i)
    threads.emplace_back([&, i] {
      // A failed save leaves its path empty, and the main thread reports that after the join.
      auto saved = attach_save_file(save_args("race", "same.txt", "copy " + std::to_string(i)));
      if (saved) paths[i] = (*saved)["path"].get<std::string>();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (int i = 0; i < kSavers; ++i) {
    ASSERT_FALSE(paths[i].empty()) << i;
    EXPECT_EQ(test::read_text_file(paths[i]), "copy " + std::to_string(i));
    contents.insert(paths[i]);
  }
  // The set holds the paths, so eight entries mean that no two saves were given the same one.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kSavers));
  // Exactly eight entries in the folder also shows that the saves left no helper files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "race"), fs::directory_iterator()), kSavers);
}

TEST_F(Attachments, SizeKindAndBase64AreChecked) {
  // 26214400 is 25 * 1024 * 1024, and the cap is inclusive. It counts decoded bytes: the base64
  // text of this file is a third longer and still passes.
  auto big = attach_save_file(save_args("t", "big.bin", std::string(26214400, 'b')));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ((*big)["size"], 26214400);
  auto too_big = attach_save_file(save_args("t", "bigger.bin", std::string(26214401, 'b')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, "too_large");
  EXPECT_EQ(too_big.error().message,
            "attachment is 26214401 bytes (max 26214400 bytes / 25 MiB). Trim it down or share the file via path "
            "instead.");
  EXPECT_FALSE(fs::exists(root() / "t" / "bigger.bin"));

  // Built without save_args, so that the base64 text reaches the save exactly as written.
  auto empty = attach_save_file({"t", "e.txt", std::nullopt, ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "attachment is empty (zero bytes)");
  // "YWI" is "ab" without its closing "=", and the decoder insists on the padding.
  auto unpadded = attach_save_file({"t", "u.txt", std::nullopt, "YWI"});
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().code, "invalid");
  EXPECT_TRUE(unpadded.error().message.starts_with("base64 decode failed: ")) << unpadded.error().message;

  // A MIME type that names an image or text wins over the extension, so "IMAGE/PNG" makes notes.md
  // an image. With an empty type the extension decides, and letter case does not matter in either.
  for (const auto& [mime, name, kind] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"IMAGE/PNG", "notes.md", "image"},
                                                                      {"", "photo.JPEG", "image"},
                                                                      {"", "README.Md", "text"},
                                                                      {"Text/Plain", "data.bin", "text"},
                                                                      {"", "archive.zip", "binary"},
                                                                      {"application/json", "x", "binary"}}) {
    EXPECT_EQ(attachment_kind(mime, name), kind) << mime << " " << name;
  }
  auto saved = attach_save_file(save_args("t", "shot.bin", "x", "IMAGE/png"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["kind"], "image");
  EXPECT_EQ((*saved)["displayPath"], "~/.zorvik-studio/attachments/t/shot.bin");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(saved->dump(), OrderedJson({{"path", (root() / "t" / "shot.bin").string()},
                                        {"size", 1},
                                        {"kind", "image"},
                                        {"displayPath", "~/.zorvik-studio/attachments/t/shot.bin"}})
                               .dump());
}

TEST_F(Attachments, ReadingGivesTextFilesInsideTheFolderOnly) {
  // Nothing has been saved yet, so the attachments folder itself is missing, and that has a
  // refusal of its own, unlike a missing file later on.
  const std::string before = (root() / "t" / "a.txt").string();
  EXPECT_EQ(read_failure(before),
            "invalid: " + before +
                " is not an attachment of this conversation (no attachments have been saved yet). Screen captures are "
                "attached to the turn automatically and are not read through attachments.read.");

  const auto path = [&](std::string_view name) { return (root() / "t" / name).string(); };
  write_file(path("exact.txt"), std::string(100000, 'a'));
  write_file(path("over.txt"), std::string(100001, 'a'));
  // Tab, form feed, carriage return and newline count as text, unlike the 0x01 in the next file.
  write_file(path("tab.txt"), "a\tb\fc\r\n");
  write_file(path("ctrl.txt"), "a\x01");
  // The length is given because the zero bytes would otherwise end the string early: two bytes of
  // byte order mark, then two characters of two bytes.
  write_file(path("utf16.txt"), std::string("\xFF\xFE"
                                            "a\0b\0",
                                            6));
  // A lone 0xE9 starts a UTF-8 sequence that never continues, and the file holds no control
  // character, so only the encoding check can refuse it.
  write_file(path("latin1.txt"), "caf\xE9");
  write_file(home.path() / "outside.txt", "secret");
  fs::create_symlink(home.path() / "outside.txt", path("link.txt"));
  fs::create_directory(root() / "t" / "folder");

  auto exact = execute_attachments_read(path("exact.txt"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ((*exact)["bytes"], 100000);
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_EQ((*exact)["path"], path("exact.txt"));
  auto tab = execute_attachments_read(path("tab.txt"));
  ASSERT_TRUE(tab);
  EXPECT_EQ((*tab)["content"], "a\tb\fc\r\n");

  // The UTF-16 file breaks both text rules and is reported as binary, so control characters are
  // looked for before the encoding. "../../../outside.txt" climbs from "t" to the home, where the
  // file does exist, so containment is what refuses it. A bare "exact.txt" is not looked up inside
  // the attachments folder.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {path("over.txt"),
       "too_large: attachment is 100001 bytes (max 100000 bytes / 0.1 MiB). Trim it down or share the file via path "
       "instead."},
      {path("ctrl.txt"), "invalid: attachment is not valid text (binary content rejected)"},
      {path("utf16.txt"), "invalid: attachment is not valid text (binary content rejected)"},
      {path("latin1.txt"), "invalid: attachment is not valid UTF-8 text"},
      {path("folder"), "invalid: attachment path is not a file"},
      {path("link.txt"), "invalid: attachment path escapes ~/.zorvik-studio/attachments/"},
      {path("../../../outside.txt"), "invalid: attachment path escapes ~/.zorvik-studio/attachments/"},
      {path("missing.txt"), "invalid: attachment path does not exist"},
      {"exact.txt", "invalid: attachment path does not exist"},
      {" ", "invalid: attachment path is empty or too long"},
      {std::string(4097, 'a'), "invalid: attachment path is empty or too long"},
  };
  for (const auto& [asked, expected] : refusals) EXPECT_EQ(read_failure(asked), expected) << asked;
}

TEST_F(Attachments, TheToolReadsThroughTheBrokersEntry) {
  const std::string path = saved_path(save_args("turn", "n.txt", "text body"));
  auto outcome =
      broker::run_planned_call(test::program_broker(), call_context(), 1, "attachments.read", {{"path", path}});
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The outcome can hold other alternatives than a finished call, so the pointer is checked before
  // it is used.
  const auto* result = std::get_if<broker::CallResult>(&*outcome);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->output, Json({{"path", path}, {"bytes", 9}, {"content", "text body"}, {"truncated", false}}));
}

}  // namespace
}  // namespace zorvik::files
