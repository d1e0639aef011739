// documents.replace end to end through the broker's typed entry: a table of edits over small
// documents, each success read back by the outside reader with the source left as it was and
// every other package entry copied as stored; the refusals to write onto the source under
// another name; and the undo record of the copy.
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/documents/docx_fixture.h"
#include "core/documents/package.h"
#include "core/documents/replace.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::documents {
namespace {

namespace fs = std::filesystem;

using zorvik::test::read_text_file;

using zorvik::test::write_file;

// Declares the "w" prefix that the paragraphs built below rely on; together with kClose it makes
// their text a complete document.
constexpr std::string_view kOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
constexpr std::string_view kClose = "<w:sectPr/></w:body></w:document>";

// One paragraph of one run; the text is XML already.
std::string p(std::string_view xml_text) {
  // The preserve attribute keeps blanks at the edges of a text significant. The text is inserted
  // unescaped, so a case can pass references such as "&apos;" and see how they are written back.
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(xml_text) + "</w:t></w:r></w:p>";
}

// Elements are inserted as they are, so one may be a paragraph from p, a bare "<w:p/>", or a
// string holding thousands of paragraphs from repeated.
std::string doc(const std::vector<std::string>& paragraphs) {
  std::string xml(kOpen);
  for (const auto& paragraph : paragraphs) xml += paragraph;
  return xml + std::string(kClose);
}

std::string repeated(std::string_view paragraph, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += p(paragraph);
  return out;
}

// Puts line feeds between the lines and none at the end, as documents.read shows paragraphs:
// "beta" twice gives "beta\nbeta".
std::string lines_of(std::string_view line, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + std::string(line);
  return out;
}

// Leaves replaceAll out altogether unless it is asked for, so the cases without it also exercise
// the tool's default.
Json edit(std::string_view old_text, std::string_view new_text, bool all = false) {
  Json e = {{"oldText", old_text}, {"newText", new_text}};
  if (all) e["replaceAll"] = true;
  return e;
}

// The fixed beginning of the message. Cases append what follows it: the closest paragraph if there
// is one, then the sentence that no copy was written.
constexpr std::string_view kNoMatch =
    "no_match: oldText does not appear in the document (searched exactly and with quotes, dashes, and spacing "
    "normalized). oldText must be text from one paragraph as documents.read shows it (one paragraph per line), or "
    "several consecutive whole lines to span paragraphs.";

// One row of the table. A non-empty error makes it a refusal, and then the success fields are not
// looked at; otherwise every success field is checked, including those left at their defaults.
struct ReplaceCase {
  std::string name;
  std::string xml;
  // A list, not a Json: a Json braced from one Json is that element to clang and an array of it
  // to GCC.
  std::vector<Json> edits;
  // Failure: "code: message" as the broker reports it, without its "local_tool_" prefix.
  std::string error;
  // Success: documents.read's content afterwards, the outside reader's paragraph texts (when
  // they differ from the content's lines: nested paragraphs are not among them), its bold runs,
  // the replacement count and texts the new document.xml must and must not hold.
  std::string content;
  // Left empty, the expected texts are the lines of content. The text box case sets it because the
  // outside reader does not list the nested paragraph "Within".
  std::optional<std::vector<std::string>> outside;
  // An empty list is a check too: it requires that the result has no bold run.
  std::vector<std::string> bold;
  std::uint64_t replacements = 1;
  std::vector<std::string> xml_has;
  std::vector<std::string> xml_lacks;
};

// Designated initializers must follow the order of the struct's fields. Limits are tested on both
// sides: 10000 replacements pass and 10001 fail, while two edits of 6000 each stay below the limit
// alone but make 12000 together. The same two paragraphs, "it's" and its curly form, are ambiguous
// without replaceAll and give two replacements with it.
std::vector<ReplaceCase> replace_cases() {
  // Two rules explain the less obvious results. A match over several runs goes into the first:
  // "Hello", " big ", "world" with "llo big world" replaced become "Hey there" and two empty runs
  // that stay in place. A match over several paragraphs never removes one: replacing "a\nb" by "c"
  // leaves the second paragraph empty, so a, b, a, b reads back as "c\n\nc\n". That is also why
  // newText may have fewer lines than oldText but not more.
  return {
      {.name = "curly quotes and an en dash are found by straight ones, and the replacement covers them",
       .xml = doc({p("He said \u201Cstop\u201D \u2013 now.")}),
       .edits = {edit("said \"stop\" - now", "said go")},
       .content = "He said go."},
      {.name = "a no-break space and a double blank match single spaces",
       .xml = doc({p("one\u00A0two  three four")}),
       .edits = {edit("one two three", "123")},
       .content = "123 four"},
      {.name = "a match over three runs goes into the first, bold run",
       .xml = doc({"<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> big "
                   "</w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>"}),
       .edits = {edit("llo big world", "y there")},
       .content = "Hey there",
       .bold = {"Hey there"},
       .xml_has = {"<w:t xml:space=\"preserve\"></w:t>", "<w:t></w:t>"}},
      {.name = "an exact match in one paragraph and a normalized one in another are ambiguous",
       .xml = doc({p("it's here"), p("it\u2019s there")}),
       .edits = {edit("it's", "it is")},
       .error = "ambiguous_match: oldText appears 2 times. Include more surrounding text or pass replaceAll. No "
                "revised copy was written."},
      {.name = "replaceAll takes the exact and the normalized match",
       .xml = doc({p("it's here"), p("it\u2019s there")}),
       .edits = {edit("it's", "it is", true)},
       .content = "it is here\nit is there",
       .replacements = 2},
      {.name = "replaceAll with 10000 matches",
       .xml = doc({repeated("alpha", 10000)}),
       .edits = {edit("alpha", "beta", true)},
       .content = lines_of("beta", 10000),
       .replacements = 10000},
      {.name = "replaceAll with 10001 matches is over the edit's limit",
       .xml = doc({repeated("alpha", 10001)}),
       .edits = {edit("alpha", "beta", true)},
       .error = "replacement_limit: The edit would make 10001 replacements, above the 10000 safety limit"},
      {.name = "two edits of 6000 are over the call's limit",
       .xml = doc({repeated("one two", 6000)}),
       .edits = {edit("one", "uno", true), edit("two", "dos", true)},
       .error = "replacement_limit: A call may make at most 10000 replacements"},
      {.name = "three lines replaced by two: the last paragraph loses only its matched beginning",
       .xml = doc({p("intro"), p("keep this end part"), p("whole middle"), p("start of last and rest")}),
       .edits = {edit("end part\nwhole middle\nstart of last", "new end\nnew middle")},
       .content = "intro\nkeep this new end\nnew middle\n and rest"},
      {.name = "a several-line oldText ending in a line feed needs a blank paragraph after it",
       .xml = doc({p("closing"), p("words"), p("closing"), "<w:p/>"}),
       .edits = {edit("closing\r\n", "end")},
       .content = "closing\nwords\nend\n"},
      {.name = "more newText lines than oldText lines are refused",
       .xml = doc({p("a"), p("b")}),
       .edits = {edit("a\nb", "x\ny\nz")},
       .error = "invalid_args: oldText spans 2 paragraphs but newText has 3 lines; a text edit cannot add "
                "paragraphs. Use at most 2 lines, split the change into separate edits, or write the restructured "
                "document with documents.write. No revised copy was written."},
      {.name = "spans sharing a paragraph are refused even with replaceAll",
       .xml = doc({p("same"), p("same"), p("same")}),
       .edits = {edit("same\nsame", "one", true)},
       .error = "ambiguous_match: oldText matches overlapping paragraphs: the matches beginning at paragraphs 1 and "
                "2 share paragraph 2, so replaceAll cannot apply both. Include more surrounding text. No revised "
                "copy was written."},
      {.name = "separate spans with replaceAll",
       .xml = doc({p("a"), p("b"), p("a"), p("b")}),
       .edits = {edit("a\nb", "c", true)},
       .content = "c\n\nc\n",
       .replacements = 2},
      {.name = "the failing edit of three is named with its number and beginning",
       .xml = doc({p("dup"), p("dup"), p("other")}),
       .edits = {edit("other", "o2"), edit("dup", "d"), edit("o2", "o3")},
       .error = "ambiguous_match: edit #2 of 3 (oldText begins \"dup\"): oldText appears 2 times. Include more "
                "surrounding text or pass replaceAll. No revised copy was written."},
      {.name = "a single edit's error has no prefix",
       .xml = doc({p("dup"), p("dup")}),
       .edits = {edit("dup", "d")},
       .error = "ambiguous_match: oldText appears 2 times. Include more surrounding text or pass replaceAll. No "
                "revised copy was written."},
      {.name = "a later edit sees the earlier one's result",
       .xml = doc({p("first")}),
       .edits = {edit("first", "second"), edit("second", "third")},
       .content = "third",
       .replacements = 2},
      {.name = "a text box paragraph and the paragraph around it each keep their other text",
       .xml = test::fixture("text_box.xml"),
       .edits = {edit("Inside", "Within"), edit("Before after", "Start")},
       .content = "Start\nWithin\nNext",
       .outside = std::vector<std::string>{"Start", "Next"},
       .replacements = 2},
      {.name = "an entity apostrophe is written back plain",
       .xml = doc({p("it&apos;s &#65;"), p("change me")}),
       .edits = {edit("change me", "changed")},
       .content = "it's A\nchanged",
       .xml_has = {"it's A"},
       .xml_lacks = {"&apos;", "&#65;"}},
      {.name = "the missing text names the paragraph sharing most of its words",
       .xml = doc({p("Budget notes"), p("The quarterly budget is final"), p("Unrelated")}),
       .edits = {edit("the budget draft\nsecond line", "x")},
       .error = std::string(kNoMatch) +
                " The closest paragraph in the document reads: \"The quarterly budget is final\". No revised copy "
                "was written."},
      {.name = "no shared word, no closest paragraph",
       .xml = doc({p("alpha")}),
       .edits = {edit("zz top", "x")},
       .error = std::string(kNoMatch) + " No revised copy was written."},
      {.name = "white space alone is not a text to find",
       .xml = doc({p("a  b")}),
       .edits = {edit("  ", "x")},
       .error = "invalid_args: oldText must contain text, not only whitespace"},
      {.name = "a replacement XML cannot hold",
       .xml = doc({p("a")}),
       .edits = {edit("a", "\x01")},
       .error = "invalid_args: newText contains a character XML 1.0 cannot represent"},
  };
}

// Runs the tool through the broker inside the home folder that the base class provides. A test
// uses failed when it expects a refusal and completed when it needs the output.
class DocumentReplace : public broker::ToolCallHome {
 protected:
  // Goes up with each broker call, reads included, so no two calls in a test carry the same
  // number.
  std::uint32_t sequence = 1;

  Result<broker::CallOutcome> call(const Json& args) {
    return broker::run_planned_call(test::program_broker(), call_context(), sequence++, "documents.replace", args);
  }

  // Returns "completed" on an unexpected success, so the comparison with the expected error fails
  // with a readable value and error() is not called on a success.
  std::string failed(const Json& args) {
    auto outcome = call(args);
    return outcome ? "completed" : outcome.error().code + ": " + outcome.error().message;
  }

  Json completed(const Json& args) {
    auto outcome = call(args);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().code + ": " + outcome.error().message);
    // A successful outcome can hold something other than a CallResult. Null is returned in that
    // case as well as after a failure, so a caller has to check before reading fields.
    const auto* result = outcome ? std::get_if<broker::CallResult>(&*outcome) : nullptr;
    return result ? result->output : Json();
  }
};

TEST_F(DocumentReplace, EditsAreAppliedInsideTheRunsOrRefusedWithNothingWritten) {
  // One entry is stored and the other deflated, so copying is checked for both methods. The
  // package then has five entries, of which only document.xml may change.
  const std::vector<test::ZipEntry> extras = {
      {"word/media/image.bin", std::string(3000, '\x05'), false},
      {"word/styles.xml", "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"}};
  int n = 0;
  for (const auto& c : replace_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a numbered folder of its own, so an out.docx left by one case cannot satisfy
    // or disturb another.
    const auto folder = home.path() / ("case-" + std::to_string(n++));
    // The bytes are kept in memory, so the file can be compared with them after the call and not
    // merely checked for existence.
    const std::string source = test::make_docx(c.xml, extras);
    write_file(folder / "source.docx", source);
    const Json args = {{"sourcePath", (folder / "source.docx").string()},
                       {"outputPath", (folder / "out.docx").string()},
                       {"edits", c.edits}};
    // A refusal must leave nothing behind: no output file and a source with the same bytes.
    // Several cases fail on a later edit or a limit, after an earlier edit already fitted, and the
    // rule holds for them too.
    if (!c.error.empty()) {
      EXPECT_EQ(failed(args), "local_tool_" + c.error);
      EXPECT_FALSE(fs::exists(folder / "out.docx"));
      EXPECT_EQ(read_text_file(folder / "source.docx"), source);
      continue;
    }
    const Json out = completed(args);
    if (out.is_null()) continue;
    const std::string bytes = read_text_file(folder / "out.docx");
    EXPECT_EQ(out["replacements"], c.replacements);
    // Both ids are computed again here from file content, so the tool must report the id of the
    // source as it was and of the copy as it lies on disk.
    EXPECT_EQ(out["sourceAssetId"], local_file_source_id(source));
    EXPECT_EQ(out["assetId"], local_file_source_id(bytes));
    EXPECT_EQ(out["bytes"], bytes.size());
    EXPECT_EQ(out["outputPath"], (folder / "out.docx").string());
    EXPECT_EQ(read_text_file(folder / "source.docx"), source);

    // Reads the copy back through the sibling tool, whose content shows one paragraph per line,
    // the same form that oldText uses.
    auto read = broker::run_planned_call(test::program_broker(), call_context(), sequence++, "documents.read",
                                         {{"path", (folder / "out.docx").string()}, {"maxChars", 40000}});
    ASSERT_TRUE(read) << read.error().message;
    const auto* result = std::get_if<broker::CallResult>(&*read);
    ASSERT_NE(result, nullptr);
    // The content is compared when it fits within maxChars. The case with 10000 paragraphs has
    // 40000 letters and 9999 line feeds, 49999 characters, and is checked by its total alone.
    if (c.content.size() < 40000) {
      EXPECT_EQ(result->output["content"], c.content);
    }
    // The total counts Unicode characters while size() counts bytes; the two differ as soon as a
    // text goes beyond ASCII.
    EXPECT_EQ(result->output["totalChars"], unicode::count_scalars(c.content));

    // This second reading does not go through the program's own parser, so a mistake shared by its
    // writer and reader would still show up here.
    const Json outside = test::outside_reader("docx", folder / "out.docx");
    std::vector<std::string> texts;
    std::vector<std::string> bold;
    for (const auto& paragraph : outside) {
      texts.push_back(paragraph["text"]);
      for (const auto& run : paragraph["bold"]) bold.push_back(run);
    }
    std::vector<std::string> expected_texts;
    if (c.outside) {
      expected_texts = *c.outside;
    } else {
      // Splits the content into lines and keeps empty ones: "closing\nwords\nend\n" gives four
      // texts, the last of them empty. On the last line next is npos, and substr cuts the
      // oversized length at the end of the string.
      for (std::size_t at = 0;;) {
        const auto next = c.content.find('\n', at);
        expected_texts.push_back(c.content.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 1;
      }
    }
    EXPECT_EQ(texts, expected_texts);
    EXPECT_EQ(bold, c.bold);

    const std::string xml = test::entry_text(bytes, "word/document.xml");
    // Run before the substring checks, this shows that the new part is still well-formed XML after
    // the text was put in.
    EXPECT_EQ(test::xmllint_errors(xml), "");
    // These look at the raw XML for what the readers cannot show, such as an emptied run that
    // stays or a reference that became a plain character.
    for (const auto& text : c.xml_has) EXPECT_NE(xml.find(text), std::string::npos) << text;
    for (const auto& text : c.xml_lacks) EXPECT_EQ(xml.find(text), std::string::npos) << text;
    // Entries are compared as stored. Inflating and compressing an entry again could give other
    // bytes with the same content, and this comparison would notice.
    const auto old_entries = test::raw_entries(source);
    const auto new_entries = test::raw_entries(bytes);
    ASSERT_EQ(new_entries.size(), old_entries.size());
    for (std::size_t i = 0; i < old_entries.size(); ++i) {
      // Names are compared by position, which also fixes the order of the entries; document.xml
      // keeps its place although its content changes.
      EXPECT_EQ(new_entries[i].name, old_entries[i].name);
      if (old_entries[i].name != "word/document.xml") {
        EXPECT_TRUE(new_entries[i] == old_entries[i]) << i;
      }
    }
  }
}

TEST_F(DocumentReplace, TheSourceIsNeverTheOutputUnderAnyName) {
  const auto docs = home.path() / "docs";
  const std::string source = test::make_docx(doc({p("Old wording")}));
  write_file(docs / "a.docx", source);
  // Through this link the source has a second path whose own last component is an ordinary file,
  // so looking for a link at the end of the path would not reveal it.
  fs::create_directory_symlink(docs, home.path() / "linked");
  // A hard link is the same file under an equal name of its own. No path resolution leads from one
  // to the other, so the tool has to recognise the file itself.
  fs::create_hard_link(docs / "a.docx", home.path() / "hard.docx");
  // The target does not exist. Were the link followed when writing, elsewhere.docx would appear,
  // which the end of the test rules out.
  fs::create_symlink(home.path() / "elsewhere.docx", home.path() / "dangling.docx");
  const Json edits = Json::array({edit("Old", "New")});
  const std::string refused =
      "local_tool_source_overwrite_refused: documents.replace always writes a separate revised copy; outputPath "
      "must differ from sourcePath";
  // In order: the source's own path, the same path with dot components, the linked folder and the
  // hard link. All four must give the same refusal.
  for (const std::string output : {"~/docs/a.docx", "~/docs/../docs/./a.docx", "~/linked/a.docx", "~/hard.docx"}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(failed({{"sourcePath", "~/docs/a.docx"}, {"outputPath", output}, {"edits", edits}}), refused);
  }
  // A link that leads elsewhere is refused as a link.
  EXPECT_EQ(failed({{"sourcePath", "~/docs/a.docx"}, {"outputPath", "~/dangling.docx"}, {"edits", edits}}),
            "local_tool_unsafe_output_path: outputPath is a symbolic link");
  // The message names the expanded path although the argument began with "~".
  EXPECT_EQ(failed({{"sourcePath", "~/docs/a.docx"}, {"outputPath", "~/docs/a.txt"}, {"edits", edits}}),
            "local_tool_unsupported_document: " + (docs / "a.txt").string() +
                " is not a .docx document. Native document tools currently support DOCX.");
  // After all these refusals the source must hold its first bytes. This matters most for the hard
  // link, where writing to the output would have changed the source.
  EXPECT_EQ(read_text_file(docs / "a.docx"), source);
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.docx"));
}

TEST_F(DocumentReplace, TheCopyIsTakenBackByItsUndoRecord) {
  // Nothing exists at revised.docx before the call, so undoing it means removing the file and not
  // bringing back older content.
  write_file(home.path() / "a.docx", test::make_docx(doc({p("Old wording")})));
  const Json out = completed(
      {{"sourcePath", "~/a.docx"}, {"outputPath", "~/revised.docx"}, {"edits", Json::array({edit("Old", "New")})}});
  ASSERT_TRUE(out.contains("rollbackReference"));
  // The reported path is the expanded one, although the argument was given with "~".
  EXPECT_EQ(out["sourcePath"], (home.path() / "a.docx").string());
  EXPECT_TRUE(fs::exists(home.path() / "revised.docx"));
  // The record is opened under the tenant, device and turn of the call; the same scope is needed
  // again for the restore.
  const auto scope =
      files::rollback_scope_ids(context.session.tenant_id, context.session.device_id, call_context().turn_id);
  ASSERT_TRUE(scope) << scope.error().message;
  const auto opened = files::open_rollback_reference(out["rollbackReference"].get<std::string>(), *scope);
  ASSERT_TRUE(opened) << opened.error().message;
  // The opened record, not the reference string, is passed on, so opening must have succeeded
  // first; hence the assertion above.
  const auto restored = files::restore_rollback_locked(*opened, *scope);
  ASSERT_TRUE(restored) << restored.error().message;
  // The copy is gone and the source remains: the undo touches what the call created and nothing
  // else.
  EXPECT_FALSE(fs::exists(home.path() / "revised.docx"));
  EXPECT_TRUE(fs::exists(home.path() / "a.docx"));
}

// The pieces the tool is built from, on their own: segment boundaries and the normalized ranges.
TEST(DocumentReplaceParts, MatchesMapToTheRightRunsAndBytes) {
  // A match starting where a segment ends begins in the next; one ending where a segment ends
  // stays in it.
  std::vector<DocxTextSegment> segments = {{"ab"}, {"cd"}, {"ef"}};
  // Offsets count through the joined text "abcdef", with the end exclusive. The range 2 to 4 is
  // "cd", which touches the borders of both neighbours and must leave them alone.
  apply_match_to_segments(segments, 2, 4, "X");
  EXPECT_EQ(segments[0].text, "ab");
  EXPECT_EQ(segments[1].text, "X");
  EXPECT_EQ(segments[2].text, "ef");
  segments = {{"ab"}, {"cd"}, {"ef"}};
  // The range 1 to 5 is "bcde". The first segment keeps "a" and takes the whole replacement, the
  // middle one is emptied, and the last keeps "f". The number of segments stays the same.
  apply_match_to_segments(segments, 1, 5, "X");
  EXPECT_EQ(segments[0].text, "aX");
  EXPECT_EQ(segments[1].text, "");
  EXPECT_EQ(segments[2].text, "f");

  // "a\u00A0\u00A0b" normalizes to "a b", the space covering both no-break spaces (4 bytes).
  EXPECT_EQ(find_text_matches("x a\u00A0\u00A0b\u2026", "a b..."), (std::vector<TextRange>{}));
  // Byte 2 is "a", the no-break spaces take bytes 3 to 6, "b" is byte 7 and the ellipsis takes 8
  // to 10, so the end is 11. The blanks around the searched text are not part of the range. The
  // ellipsis matches one full stop; the search above with three finds nothing.
  EXPECT_EQ(find_text_matches("x a\u00A0\u00A0b\u2026", " a b. "), (std::vector<TextRange>{{2, 11}}));
  // The search goes on after the end of a match, so the overlapping one at 1 to 3 is not reported
  // and the ranges can be replaced independently.
  EXPECT_EQ(find_text_matches("aaaa", "aa"), (std::vector<TextRange>{{0, 2}, {2, 4}}));
  // The soft hyphen is ignored in the search but lies inside the match, so its two bytes are
  // replaced along with the four letters: 6 in all.
  EXPECT_EQ(find_text_matches("so\u00ADft", "soft"), (std::vector<TextRange>{{0, 6}}));
  // The limit counts characters, not bytes: two are kept, though they take three bytes, and the
  // ellipsis comes on top of the limit. A text of exactly the limit, as in the next check, gets
  // none.
  EXPECT_EQ(truncate_chars_with_ellipsis("\u00E9t\u00E9", 2), "\u00E9t\u2026");
  EXPECT_EQ(truncate_chars_with_ellipsis("abc", 3), "abc");

  // The closest paragraph is shown cut at 220 characters (the broker shortens whole messages
  // further, so this is looked at here). Equal scores go to the shorter, then the later paragraph.
  const std::vector<std::string> paragraphs = {"budget x " + std::string(300, 'y'), "  ", "budget plan"};
  EXPECT_TRUE(no_match_error(paragraphs, "Budget cut")
                  .message.ends_with(
                      " The closest paragraph in the document reads: \"budget plan\". No revised copy was written."));
  // The paragraph has 7 + 100 + 150 = 257 characters. Cutting at 220 leaves 220 - 107 = 113 of the
  // "y", followed by the ellipsis.
  const std::vector<std::string> alone = {"budget " + std::string(100, 'x') + std::string(150, 'y')};
  EXPECT_TRUE(no_match_error(alone, "budget cut")
                  .message.ends_with("reads: \"budget " + std::string(100, 'x') + std::string(113, 'y') +
                                     "\u2026\". No revised copy was written."));
  // Both paragraphs have the same score and 11 characters, so position alone decides and the
  // second is shown.
  const std::vector<std::string> equal = {"plan budget", "budget plan"};
  EXPECT_TRUE(no_match_error(equal, "plan").message.ends_with("reads: \"budget plan\". No revised copy was written."));
}

}  // namespace
}  // namespace zorvik::documents
