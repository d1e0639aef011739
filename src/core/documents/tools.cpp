/*
 * Reads, creates, extends and revises Word documents for four tools. A reader turns the JSON
 * arguments into a record held in a std::any; the matching run function checks the host pin, takes
 * the record out and calls the body. The writing bodies build the new package completely in memory
 * and hand it to one contracted write at the end, so an earlier error leaves the disk as it was.
 * Bodies that start from an existing file share one reading path, which keeps the package beside
 * its document.xml so that its other parts can be carried over.
 */
#include "core/documents/tools.h"

#include <any>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/documents/package.h"
#include "core/documents/writer.h"
#include "core/files/contract.h"
#include "core/files/file_ops.h"
#include "core/files/output_rollback.h"
#include "core/files/tools.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "core/toolkit/arguments.h"
#include "platform/owner_only_files.h"

namespace zorvik::documents {

namespace fs = std::filesystem;

namespace {

// What reading leaves for the bodies. The package is kept next to the XML because append and
// replace pack a new document.xml into it; `text` stays empty when extraction was not asked for.
struct ReadDocument {
  fs::path path;
  // Derived from the package bytes as read. Append and replace return it as sourceAssetId, next to
  // the id of the bytes they wrote.
  std::string source_id;
  // The size of the whole package, not of document.xml.
  std::uint64_t bytes = 0;
  DocxPackage package;
  std::string body;
  DocxText text;
};

// The common start of reading a resolved document: read bounded, name the bytes, open the
// package, read word/document.xml and, when asked, extract its text.
Result<ReadDocument> read_document_at(const fs::path& path, bool extract) {
  auto bytes = ZORVIK_TRY(read_docx_package_bytes(path));
  // The id and the size are taken before the bytes move into the package, because the local
  // variable cannot be relied on afterwards.
  std::string source_id = local_file_source_id(bytes);
  const std::uint64_t size = bytes.size();
  auto package = ZORVIK_TRY(open_docx_package(path, std::move(bytes)));
  auto body = ZORVIK_TRY(read_docx_body(package));
  DocxText text;
  // Replace skips this step: its edits work on the XML itself and its result reports no paragraph
  // count.
  if (extract) {
    text = ZORVIK_TRY(extract_docx_text_segments(body));
  }
  return ReadDocument{path, std::move(source_id), size, std::move(package), std::move(body), std::move(text)};
}

// Used by read and append, which both need the extracted paragraphs or their count.
Result<ReadDocument> read_document(std::string_view path_text) {
  auto path = ZORVIK_TRY(foundation::resolve_user_path(path_text));
  return read_document_at(path, true);
}

// The output's own entry, its final link not followed: a link or a folder is refused, anything
// else there is the file to replace, and an entry that cannot be looked at counts as unborn.
Result<void> check_output_entry(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself. A status call that follows links would describe the
  // link's target, and the link test below could not succeed.
  const auto status = fs::symlink_status(path, ec);
  if (!ec && fs::is_symlink(status)) return fail(tool_error_new("unsafe_output_path", "outputPath is a symbolic link"));
  if (!ec && fs::is_directory(status))
    return fail(tool_error_new("unsafe_output_path", "outputPath must be an existing regular file or an unborn file"));
  return {};
}

// Whether writing `output` would write onto `source`: the same path text, the same path once
// links and "." and ".." are resolved (a linked folder on the way), or, when both exist, the
// same file (a hard link).
bool names_the_source(const fs::path& source, const fs::path& output) {
  if (source == output) return true;
  std::error_code source_error;
  std::error_code output_error;
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so it also works
  // for an output not yet created. With /docs an ordinary folder, /docs/../docs/a.docx and
  // /docs/a.docx differ as text but come out equal here. An error on either side settles nothing,
  // and the comparison below still runs.
  const auto real_source = fs::weakly_canonical(source, source_error);
  const auto real_output = fs::weakly_canonical(output, output_error);
  if (!source_error && !output_error && real_source == real_output) return true;
  const auto source_facts = platform::describe_path(source, true);
  const auto output_facts = platform::describe_path(output, true);
  // An inode number is unique only within one device, so both values must agree. When either
  // description is absent, the answer is false.
  return source_facts && output_facts && source_facts->device == output_facts->device &&
         source_facts->inode == output_facts->inode;
}

// The bytes written under a new contract of their own: minted for the one target, then the
// contracted write.
Result<files::ContractedWriteOutcome> write_contracted(const files::RollbackScopeEnvelope& scope,
                                                       std::chrono::nanoseconds ttl, const std::string& target,
                                                       std::string_view bytes) {
  // The contract is minted for the same `target` string that is written next; if minting fails,
  // nothing has been written.
  auto contract =
      ZORVIK_TRY(files::mint_rollback_contract(scope, files::RollbackOperation::binary_write, {target}, ttl));
  return files::write_binary_under_contract(contract, scope, target, bytes);
}

}  // namespace

// Joins the paragraphs with line feeds and cuts out a window counted in Unicode scalars, not
// bytes. Paragraphs "ab" and "cd" make 5 characters with the line feed: offset 3 and maximum 10
// return "cd", end 5 and truncated false, while offset 0 and maximum 2 return "ab", end 2 and
// truncated true. The reported end is the offset to read on from.
Result<Json> execute_documents_read(std::string_view path, std::uint64_t offset_chars, std::uint64_t max_chars) {
  auto document = ZORVIK_TRY(read_document(path));
  const auto paragraphs = paragraph_texts(document.text);
  std::string content;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) content += '\n';
    content += paragraphs[i];
  }
  // The bounds of the window are looked at only once the document has been read.
  if (max_chars < 1 || max_chars > kMaxReadWindowChars)
    return fail(
        tool_error_with_message("invalid_args", fmt::format("maxChars must be between 1 and {}", kMaxReadWindowChars)));
  const std::uint64_t total = unicode::count_scalars(content);
  // An offset equal to the total is accepted and gives an empty window, so reading on from the
  // last contentEndChars is no error.
  if (offset_chars > total)
    return fail(tool_error_with_message(
        "invalid_args",
        fmt::format("offsetChars {} exceeds the document's {} extracted characters", offset_chars, total)));
  // Saturates instead of wrapping: a wrapped sum would be small and would falsify both `truncated`
  // and contentEndChars.
  const std::uint64_t window_end = offset_chars > std::numeric_limits<std::uint64_t>::max() - max_chars
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : offset_chars + max_chars;
  // The byte length of the first offset_chars scalars is where the window starts, so the cut falls
  // between characters and not inside a UTF-8 sequence.
  const std::string_view rest =
      std::string_view(content).substr(unicode::take_scalars(content, static_cast<std::size_t>(offset_chars)).size());
  const std::string_view window = unicode::take_scalars(rest, static_cast<std::size_t>(max_chars));
  Json out = Json::object();
  out["assetId"] = document.source_id;
  out["path"] = files::display_path(document.path);
  out["content"] = std::string(window);
  out["paragraphs"] = document.text.paragraph_count;
  out["bytes"] = document.bytes;
  out["contentStartChars"] = offset_chars;
  out["contentEndChars"] = std::min(total, window_end);
  out["totalChars"] = total;
  out["truncated"] = window_end < total;
  return out;
}

// Makes a document from blocks alone. The shape of the blocks is checked before the stop check and
// the path, and their content while the XML is built.
Result<Json> execute_documents_write(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                     std::string_view output_path, const Json& blocks_argument) {
  auto blocks = ZORVIK_TRY(read_blocks_argument(blocks_argument));
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto path = ZORVIK_TRY(foundation::resolve_user_path(output_path));
  ZORVIK_TRY(check_docx_extension(path));
  ZORVIK_TRY(check_output_entry(path));
  // A fresh package brings its own styles and numbering, and its root element binds the w prefix.
  // Full style support is therefore passed, and the paragraphs need no namespace declaration.
  auto built = ZORVIK_TRY(build_docx_blocks(blocks, DocxStyleSupport::all(), ""));
  const std::string document_xml = fresh_document_xml(built.xml);
  // The generated XML goes through the same extraction as a document being read. A count that
  // differs from the one built ends the call before the write.
  auto read_back = ZORVIK_TRY(extract_docx_text_segments(document_xml));
  if (read_back.paragraph_count != built.paragraph_count)
    return fail(tool_error_new("document_write_failed",
                               "the generated document did not read back with the expected paragraphs"));
  auto package = ZORVIK_TRY(build_fresh_docx_package(document_xml));
  const std::string target = files::display_path(path);
  auto written = ZORVIK_TRY(write_contracted(scope, ttl, target, package));
  Json out = Json::object();
  out["assetId"] = local_file_source_id(package);
  out["outputPath"] = target;
  out["paragraphs"] = built.paragraph_count;
  out["bytes"] = package.size();
  out["rollbackReference"] = written.rollback_reference;
  return out;
}

// Adds paragraphs to an existing document and writes the result over the same path. The new XML is
// spliced into the old text, so the existing markup is not serialized again.
Result<Json> execute_documents_append(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                      std::string_view path_text, const Json& blocks_argument) {
  auto blocks = ZORVIK_TRY(read_blocks_argument(blocks_argument));
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto document = ZORVIK_TRY(read_document(path_text));
  // What these two parts offer decides whether the builder names styles and list numbering or
  // falls back to bold runs and typed list markers.
  auto styles = ZORVIK_TRY(read_optional_docx_part(document.package, kStylesPart));
  auto numbering = ZORVIK_TRY(read_optional_docx_part(document.package, kNumberingPart));
  const auto support = docx_style_support(styles, numbering);
  // The offset is a byte position in this body, so the body must not change before the splice
  // below.
  auto point = ZORVIK_TRY(find_docx_append_point(document.body));
  // When the document does not bind w at its root, the added paragraphs declare it themselves;
  // without that their w:p elements would use an unbound prefix.
  auto built = ZORVIK_TRY(build_docx_blocks(
      blocks, support, point.declare_word_namespace ? kWordNamespaceDeclaration : std::string_view()));
  std::string document_xml;
  document_xml.reserve(document.body.size() + built.xml.size());
  document_xml.append(document.body, 0, point.offset);
  document_xml += built.xml;
  document_xml.append(document.body, point.offset);
  // Old and new text can each be within their own limits while their sum is too large for one
  // part.
  if (document_xml.size() > kMaxPartBytes)
    return fail(tool_error_with_message("document_too_large",
                                        fmt::format("the appended document.xml would exceed {} bytes", kMaxPartBytes)));
  auto read_back = ZORVIK_TRY(extract_docx_text_segments(document_xml));
  // Adding 3 paragraphs to a document of 12 must read back as 15. Another count means that the
  // splice or the new markup disturbed the structure, and the file is left alone.
  const std::size_t expected = document.text.paragraph_count + built.paragraph_count;
  if (read_back.paragraph_count != expected)
    return fail(tool_error_new("document_write_failed",
                               "the appended document did not read back with the expected paragraphs"));
  auto package = ZORVIK_TRY(write_docx_package(document.package, document_xml));
  const std::string target = files::display_path(document.path);
  auto written = ZORVIK_TRY(write_contracted(scope, ttl, target, package));
  Json out = Json::object();
  out["assetId"] = local_file_source_id(package);
  out["sourceAssetId"] = document.source_id;
  out["path"] = target;
  out["paragraphsAdded"] = built.paragraph_count;
  out["paragraphs"] = expected;
  out["bytes"] = package.size();
  // Tells the caller whether list items became real list paragraphs or text with a typed bullet or
  // number.
  out["listRendering"] = support.lists ? "native" : "text";
  out["rollbackReference"] = written.rollback_reference;
  return out;
}

// Applies the edits to the source's document.xml and writes the package to another path. The empty
// batch, the extension and the two output checks come before the source is read.
Result<Json> execute_documents_replace(const files::RollbackScopeEnvelope& scope, std::chrono::nanoseconds ttl,
                                       std::string_view source_path, std::string_view output_path,
                                       std::span<const TextEdit> edits) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  if (edits.empty()) return fail(tool_error_new("invalid_args", "edits must contain at least one replacement"));
  auto source = ZORVIK_TRY(foundation::resolve_user_path(source_path));
  auto output = ZORVIK_TRY(foundation::resolve_user_path(output_path));
  ZORVIK_TRY(check_docx_extension(output));
  // Tested before the output entry is inspected, so an output that is a link to the source is
  // reported as an overwrite of the source and not as an unsafe path.
  if (names_the_source(source, output))
    return fail(tool_error_new(
        "source_overwrite_refused",
        "documents.replace always writes a separate revised copy; outputPath must differ from sourcePath"));
  ZORVIK_TRY(check_output_entry(output));
  auto document = ZORVIK_TRY(read_document_at(source, false));
  // The body is moved into the edit function and must not be used after this. The package stays in
  // `document` and supplies the other entries for the copy.
  auto edited = ZORVIK_TRY(apply_text_edits(std::move(document.body), edits));
  auto package = ZORVIK_TRY(write_docx_package(document.package, edited.document_xml));
  const std::string target = files::display_path(output);
  auto written = ZORVIK_TRY(write_contracted(scope, ttl, target, package));
  Json out = Json::object();
  out["assetId"] = local_file_source_id(package);
  out["sourceAssetId"] = document.source_id;
  out["sourcePath"] = files::display_path(source);
  out["outputPath"] = target;
  out["replacements"] = edited.replacements;
  out["bytes"] = package.size();
  out["rollbackReference"] = written.rollback_reference;
  return out;
}

namespace {

using toolkit::ToolCall;

// The first step of each run function, so a failed pin check ends the call before its arguments
// are unpacked.
Result<void> pinned(const ToolCall& call) { return toolkit::verify_read_only_host_pin(*call.pin); }

// A successful result is a non-null pointer that still belongs to the call. A call without a scope
// fails here, before the body reads or writes a file.
Result<const files::RollbackScopeEnvelope*> scope_of(const ToolCall& call) {
  if (!call.rollback_scope) return fail(toolkit::missing_before_run(call.tool_name, "its rollback scope"));
  return call.rollback_scope;
}

// The member's value as sent, null when absent.
Json value_of(const Json& args, std::string_view name) {
  const Json* value = toolkit::argument_member(args, name);
  return value ? *value : Json(nullptr);
}

// Numbers that cannot be read fall back to defaults instead of failing: an offsetChars of -5 reads
// from 0. An explicit maxChars of 0 is a readable number, so it passes here and is refused by
// execute_documents_read.
Result<std::any> read_read(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  return DocumentsReadArgs{std::move(path), toolkit::read_u64_argument(args, "offsetChars").value_or(0),
                           toolkit::read_u64_argument(args, "maxChars").value_or(kMaxReadWindowChars)};
}

Result<std::any> read_replace(const Json& args) {
  auto source = ZORVIK_TRY(toolkit::read_text_argument(args, "sourcePath"));
  auto output = ZORVIK_TRY(toolkit::read_text_argument(args, "outputPath"));
  auto read = ZORVIK_TRY(files::read_edit_arguments(args));
  std::vector<TextEdit> edits;
  for (auto& edit : read) edits.push_back({std::move(edit.old_text), std::move(edit.new_text), edit.replace_all});
  return DocumentsReplaceArgs{std::move(source), std::move(output), std::move(edits)};
}

// The blocks stay raw JSON here and are checked when the tool runs. An absent member becomes null,
// which read_blocks_argument then refuses as not being an array.
Result<std::any> read_blocks_at(const Json& args, std::string_view path_name) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, path_name));
  return DocumentsBlocksArgs{std::move(path), value_of(args, "blocks")};
}

Result<std::any> read_write(const Json& args) { return read_blocks_at(args, "outputPath"); }
Result<std::any> read_append(const Json& args) { return read_blocks_at(args, "path"); }

Result<Json> run_read(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<DocumentsReadArgs>(call));
  return execute_documents_read(args->path, args->offset_chars, args->max_chars);
}

// The call's time budget serves as the lifetime of the rollback contract, here and in the two runs
// below.
Result<Json> run_replace(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<DocumentsReplaceArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_documents_replace(*scope, call.time_budget, args->source_path, args->output_path, args->edits);
}

Result<Json> run_write(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<DocumentsBlocksArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_documents_write(*scope, call.time_budget, args->path, args->blocks);
}

Result<Json> run_append(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<DocumentsBlocksArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_documents_append(*scope, call.time_budget, args->path, args->blocks);
}

// The record type a reader puts into the std::any must be the one its run function asks
// arguments_of for, so the two entries of a row change together. documents.read has no rollback
// because it writes nothing.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "documents.read", .read = read_read, .run = run_read},
    {.name = "documents.replace", .read = read_replace, .run = run_replace, .roll_back = files::roll_back_output},
    {.name = "documents.write", .read = read_write, .run = run_write, .roll_back = files::roll_back_output},
    {.name = "documents.append", .read = read_append, .run = run_append, .roll_back = files::roll_back_output},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::documents
