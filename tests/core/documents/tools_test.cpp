// The document tools: documents.read's windows, documents.write and documents.append end to end
// through the broker's typed entry, checked with an outside reader, and the old bytes kept in the
// write's undo record.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/documents/docx_fixture.h"
#include "core/documents/package.h"
#include "core/documents/tools.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "support/test_support.h"

namespace zorvik::documents {
namespace {

namespace fs = std::filesystem;

using zorvik::test::read_text_file;

using zorvik::test::write_file;

// A document of one paragraph per text.
std::string document_of(const std::vector<std::string>& paragraphs) {
  // Texts go into the markup unescaped, so callers must pass text that is already valid XML
  // content, without a bare & or <.
  std::string xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

class DocumentTools : public broker::ToolCallHome {
 protected:
  // Flattens an outcome to "code: message" so that one comparison covers both. An unexpected
  // success becomes "completed", which then shows up in the mismatch instead of being dereferenced
  // as an error.
  std::string failed(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    return outcome ? "completed" : outcome.error().code + ": " + outcome.error().message;
  }
};

TEST_F(DocumentTools, ReadWindowsCoverTheTextWithoutGapAndBoundsAreCheckedAfterReading) {
  // 40000 characters in two paragraphs (39999 and the line feed), then one more.
  const auto path = home.path() / "long.docx";
  // The line feed stands between paragraphs, with none after the last: 20000 + 1 + 19999 = 40000.
  // The text fills the window exactly, and that must not count as truncated.
  write_file(path, test::make_docx(document_of({std::string(20000, 'a'), std::string(19999, 'b')})));
  auto read = execute_documents_read(path.string(), 0, 40000);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["totalChars"], 40000);
  EXPECT_EQ((*read)["truncated"], false);
  EXPECT_EQ((*read)["paragraphs"], 2);
  // The asset id is derived from the bytes of the file, not from the extracted text.
  EXPECT_EQ((*read)["assetId"], local_file_source_id(read_text_file(path)));

  // The added letter takes two bytes in UTF-8 but counts as one character, so the total is 20000 +
  // 1 + 1 + 19999 = 40001. A count in bytes would give 40002 and fail the offset checks below.
  write_file(path, test::make_docx(document_of({std::string(20000, 'a'), "\xC3\xA9" + std::string(19999, 'b')})));
  read = execute_documents_read(path.string(), 0, 40000);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["truncated"], true);
  EXPECT_EQ((*read)["contentEndChars"], 40000);
  std::string joined = (*read)["content"];
  std::uint64_t offset = (*read)["contentEndChars"];
  // Continues from the previous contentEndChars until a window is no longer truncated. With 40001
  // characters, the first pass starts at 40000, gets the one remaining character although 7 were
  // allowed, and ends the loop. Joining the contents shows that neighbouring windows neither
  // overlap nor skip a character.
  while (true) {
    auto next = execute_documents_read(path.string(), offset, 7);
    ASSERT_TRUE(next);
    joined += (*next)["content"].get<std::string>();
    offset = (*next)["contentEndChars"];
    if (!(*next)["truncated"]) break;
  }
  EXPECT_EQ(joined, std::string(20000, 'a') + "\n\xC3\xA9" + std::string(19999, 'b'));
  // An offset equal to the total is valid and yields an empty, untruncated window, so a caller
  // that resumes at the very end gets no error. One further, 40002, is refused.
  auto end = execute_documents_read(path.string(), 40001, 5);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["content"], "");
  EXPECT_EQ((*end)["truncated"], false);
  EXPECT_EQ(execute_documents_read(path.string(), 40002, 5).error().message,
            "offsetChars 40002 exceeds the document's 40001 extracted characters");
  // Both arguments are out of range here; the message shows that maxChars is checked before the
  // offset.
  EXPECT_EQ(execute_documents_read(path.string(), 99999, 0).error().message, "maxChars must be between 1 and 40000");
  // A bad package is reported before a bad window.
  write_file(home.path() / "plain.docx", "just text");
  EXPECT_EQ(execute_documents_read((home.path() / "plain.docx").string(), 0, 0).error().code, "invalid_docx");
}

TEST_F(DocumentTools, AWrittenDocumentOpensInAnOutsideReaderAndReadsBack) {
  // One block of each type. The two lists hold two items each and every item becomes its own
  // paragraph, so seven blocks give 5 + 2 + 2 = 9 paragraphs, the spacer included.
  const Json blocks = Json::array({
      {{"type", "title"}, {"text", "Quarterly **Report**"}, {"align", "center"}},
      {{"type", "subtitle"}, {"text", "Draft"}},
      {{"type", "heading"}, {"level", 1}, {"text", "Summary"}},
      {{"type", "paragraph"}, {"text", "Sales rose by **12%** & costs fell."}},
      {{"type", "bullets"}, {"items", {"North", "South"}}},
      {{"type", "numbered"}, {"items", {"Plan", "Act"}}},
      {{"type", "spacer"}},
  });
  fs::create_directory(home.path() / "reports");
  // The path covers two things at once: ~ resolves to the fixture's home, and the extension is
  // accepted in upper case. The name on disk keeps its case.
  const Json out = completed("documents.write", {{"outputPath", "~/reports/q3.DOCX"}, {"blocks", blocks}});
  const auto path = home.path() / "reports" / "q3.DOCX";
  const std::string bytes = read_text_file(path);
  EXPECT_EQ(out["outputPath"], path.string());
  EXPECT_EQ(out["paragraphs"], 9);
  EXPECT_EQ(out["bytes"], bytes.size());
  EXPECT_EQ(out["assetId"], local_file_source_id(bytes));
  EXPECT_TRUE(out["rollbackReference"].get<std::string>().starts_with("rollback-v2-"));
  EXPECT_EQ(test::xmllint_errors(test::entry_text(bytes, "word/document.xml")), "");

  // Read by an independent reader, because the project's own reader could share a mistake with the
  // writer and hide it.
  const Json paragraphs = test::outside_reader("docx", path);
  // The bold markers must be gone from the text and survive as bold runs, the ampersand must come
  // back unescaped, and the spacer must appear as an empty Normal paragraph.
  const Json expected = Json::parse(R"([
    {"text": "Quarterly Report", "style": "Title", "bold": ["Report"]},
    {"text": "Draft", "style": "Subtitle", "bold": []},
    {"text": "Summary", "style": "Heading1", "bold": []},
    {"text": "Sales rose by 12% & costs fell.", "style": "Normal", "bold": ["12%"]},
    {"text": "North", "style": "ListBullet", "bold": []},
    {"text": "South", "style": "ListBullet", "bold": []},
    {"text": "Plan", "style": "ListNumber", "bold": []},
    {"text": "Act", "style": "ListNumber", "bold": []},
    {"text": "", "style": "Normal", "bold": []}])");
  EXPECT_EQ(paragraphs, expected);

  const Json read = completed("documents.read", {{"path", "~/reports/q3.DOCX"}});
  // Nine paragraphs are joined by eight line feeds. The final one is the separator before the
  // empty spacer paragraph, not a terminator after "Act".
  EXPECT_EQ(read["content"],
            "Quarterly Report\nDraft\nSummary\nSales rose by 12% & costs fell.\nNorth\nSouth\nPlan\nAct\n");
  EXPECT_EQ(read["paragraphs"], 9);
  // Reading back must give the id that the write reported, which ties the reported id to the bytes
  // now on disk.
  EXPECT_EQ(read["assetId"], out["assetId"]);
}

TEST_F(DocumentTools, WritingOverADocumentCanBeTakenBackFromItsUndoRecord) {
  const auto path = home.path() / "letter.docx";
  const std::string old_bytes = test::make_docx(document_of({"Old text"}));
  write_file(path, old_bytes);
  // The target already exists, so this write has old bytes to keep. The reference in its result is
  // the key to the undo record used below.
  const Json out = completed("documents.write", {{"outputPath", "~/letter.docx"},
                                                 {"blocks", Json::array({{{"type", "paragraph"}, {"text", "New"}}})}});
  EXPECT_EQ(completed("documents.read", {{"path", "~/letter.docx"}})["content"], "New");
  auto store = files::open_rollback_store();
  ASSERT_TRUE(store) << store.error().message;
  // The record is a directory in the store named by the reference. It holds the replaced bytes
  // beside a manifest, which must mention the committed state once the write is done.
  const auto record = *store / out["rollbackReference"].get<std::string>();
  EXPECT_EQ(read_text_file(record / "target-0.bin"), old_bytes);
  EXPECT_NE(read_text_file(record / "manifest.json").find("\"committed\""), std::string::npos);

  // The owner can take the write back: the reference puts the old document back byte for byte.
  const auto scope =
      files::rollback_scope_ids(context.session.tenant_id, context.session.device_id, call_context().turn_id);
  // The scope is built from the tenant, device and turn of the call that wrote the document. Both
  // opening the reference and restoring it take this scope, so it has to be derived from the same
  // values.
  ASSERT_TRUE(scope) << scope.error().message;
  const auto opened = files::open_rollback_reference(out["rollbackReference"].get<std::string>(), *scope);
  ASSERT_TRUE(opened) << opened.error().message;
  const auto restored = files::restore_rollback_locked(*opened, *scope);
  ASSERT_TRUE(restored) << restored.error().message;
  // The call's success and its restored flag are checked separately, and the file itself is
  // compared afterwards, so a restore that reports success without putting the bytes back would
  // still fail here.
  EXPECT_TRUE(restored->restored);
  EXPECT_EQ(read_text_file(path), old_bytes);

  // Links and folders are refused before any block is looked at.
  fs::create_directory(home.path() / "folder.docx");
  EXPECT_EQ(
      failed("documents.write", {{"outputPath", "~/folder.docx"}, {"blocks", Json::array({{{"type", "spacer"}}})}}),
      "local_tool_unsafe_output_path: outputPath must be an existing regular file or an unborn file");
  // The link points at a valid .docx inside the home, so the refusal is about the link itself and
  // not about its target.
  fs::create_symlink(path, home.path() / "link.docx");
  EXPECT_EQ(failed("documents.write", {{"outputPath", "~/link.docx"}, {"blocks", Json::array({{{"type", "spacer"}}})}}),
            "local_tool_unsafe_output_path: outputPath is a symbolic link");
  // The message carries the path with ~ already expanded, hence the expected text is built from
  // home.path().
  EXPECT_EQ(
      failed("documents.write", {{"outputPath", "~/letter.doc"}, {"blocks", Json::array({{{"type", "spacer"}}})}}),
      "local_tool_unsupported_document: " + (home.path() / "letter.doc").string() +
          " is not a .docx document. Native document tools currently support DOCX.");
  // Checked after the three refusals: a write that had followed the link would have changed this
  // document.
  EXPECT_EQ(read_text_file(path), old_bytes);
}

TEST_F(DocumentTools, AppendingAddsParagraphsAndLeavesEveryOtherEntryAsStored) {
  // A document without list or title styles, its other entries stored in an order of their own.
  const auto path = home.path() / "notes.docx";
  // The styles part is present but defines no styles, which is what forces the appended blocks
  // into their unstyled form.
  const std::string source =
      test::make_docx(test::fixture("three_runs.xml"), {{"word/media/photo.bin", std::string(5000, '\x07'), false},
                                                        {"word/styles.xml",
                                                         "<w:styles xmlns:w=\"http://schemas.openxmlformats"
                                                         ".org/wordprocessingml/2006/main\"/>"}});
  write_file(path, source);
  const Json blocks =
      Json::array({{{"type", "title"}, {"text", "Added"}}, {{"type", "numbered"}, {"items", {"one", "two"}}}});
  const Json out = completed("documents.append", {{"path", "~/notes.docx"}, {"blocks", blocks}});
  // One title and two list items make three new paragraphs; with the one already in the fixture
  // the document has four.
  EXPECT_EQ(out["paragraphsAdded"], 3);
  EXPECT_EQ(out["paragraphs"], 4);
  EXPECT_EQ(out["listRendering"], "text");
  // The result names both states: sourceAssetId identifies the bytes before the append, assetId
  // those after it.
  EXPECT_EQ(out["sourceAssetId"], local_file_source_id(source));
  const std::string bytes = read_text_file(path);
  EXPECT_EQ(out["assetId"], local_file_source_id(bytes));

  const Json paragraphs = test::outside_reader("docx", path);
  ASSERT_EQ(paragraphs.size(), 4u);
  EXPECT_EQ(paragraphs[1]["text"], "Added");
  // Without a Title style the whole title is set in bold runs so that it still stands out.
  EXPECT_EQ(paragraphs[1]["bold"], Json({"Added"}));
  // Without a list style the numbers are typed into the text, "1. " and "2. ", which is what the
  // listRendering value "text" reports.
  EXPECT_EQ(paragraphs[2]["text"], "1. one");
  EXPECT_EQ(paragraphs[3]["text"], "2. two");
  const auto xml = test::entry_text(bytes, "word/document.xml");
  EXPECT_EQ(test::xmllint_errors(xml), "");
  // Inserted before the section properties; the old text otherwise byte for byte.
  const auto old_xml = test::fixture("three_runs.xml");
  // The fixture must contain this exact self-closing form. Were it not found, the offset would be
  // npos and the later substr(at) would throw.
  const auto at = old_xml.find("<w:sectPr/>");
  // Equal text up to the offset and an equal tail from it onward leave one place for a change: the
  // point just before the section properties.
  EXPECT_EQ(xml.substr(0, at), old_xml.substr(0, at));
  EXPECT_TRUE(xml.ends_with(old_xml.substr(at)));

  const auto old_entries = test::raw_entries(source);
  const auto new_entries = test::raw_entries(bytes);
  ASSERT_EQ(new_entries.size(), old_entries.size());
  // Names are compared by index, so the order of entries counts too. The document part is left out
  // of the full comparison because its content has to change.
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    EXPECT_EQ(new_entries[i].name, old_entries[i].name);
    if (old_entries[i].name != "word/document.xml") {
      EXPECT_TRUE(new_entries[i] == old_entries[i]) << old_entries[i].name;
    }
  }
}

TEST_F(DocumentTools, AppendingToADefaultNamespaceDocumentDeclaresThePrefix) {
  const auto path = home.path() / "plain.docx";
  write_file(path, test::make_docx(test::fixture("default_namespace.xml")));
  const Json out = completed(
      "documents.append", {{"path", "~/plain.docx"},
                           {"blocks", Json::array({{{"type", "paragraph"}, {"text", "More"}}, {{"type", "spacer"}}})}});
  EXPECT_EQ(out["paragraphs"], 3);
  const auto xml = test::entry_text(read_text_file(path), "word/document.xml");
  // The fixture binds the Word namespace as the default one and leaves the w prefix unbound. An
  // added paragraph must therefore declare the prefix itself, or the result would not be
  // namespace-well-formed.
  EXPECT_NE(xml.find("<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:pPr>"),
            std::string::npos);
  EXPECT_EQ(test::xmllint_errors(xml), "");
  // Old paragraphs without a prefix and new ones with it are both read, so the reader matches
  // elements by namespace. The closing line feed comes from the empty spacer.
  EXPECT_EQ(completed("documents.read", {{"path", "~/plain.docx"}})["content"], "Plain\nMore\n");
  // This file was not created. Only the first 23 characters, the code and its colon, are compared,
  // which leaves the wording of the message free.
  EXPECT_EQ(failed("documents.append", {{"path", "~/empty.docx"}, {"blocks", Json::array({{{"type", "spacer"}}})}})
                .substr(0, 23),
            "local_tool_document_io:");
}

}  // namespace
}  // namespace zorvik::documents
