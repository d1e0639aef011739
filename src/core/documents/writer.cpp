/*
 * Turns typed blocks into WordprocessingML paragraphs and packs document.xml into a ZIP package
 * with libzip. Data goes from JSON to blocks and from blocks, under text and size limits, to
 * paragraph XML. That XML is either framed as a new document.xml or spliced in at the append point
 * found in an existing one. One package writer starts from fixed parts, the other rewrites an
 * existing package, and both end in the same closing step. Both hold an additional reference to
 * the target source, since closing the archive gives up the archive's own.
 */
#include "core/documents/writer.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "core/documents/xml.h"
#include "platform/local_time.h"

namespace zorvik::documents {

namespace {

// 1980-01-01 00:00:00, the earliest DOS date.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
// Together with the fixed date this gives entries a constant timestamp, which does not depend on
// when the package is written.
constexpr zip_uint16_t kDosTimeMidnight = 0;
// The regular-file type of a Unix mode, in octal. Combined with 0644 it gives 0100644, which is
// 0x81A4.
constexpr std::uint32_t kRegularFileType = 0100000;
// For entries that carry no Unix permission bits of their own.
constexpr std::uint32_t kDefaultPermissionBits = 0644;

// The fixed parts of a new package, byte for byte.
constexpr std::string_view kContentTypesXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels)xml"
    R"xml(" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" C)xml"
    R"xml(ontentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.o)xml"
    R"xml(penxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.x)xml"
    R"xml(ml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Overri)xml"
    R"xml(de PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordpro)xml"
    R"xml(cessingml.numbering+xml"/><Override PartName="/word/settings.xml" ContentType="application/vnd.openx)xml"
    R"xml(mlformats-officedocument.wordprocessingml.settings+xml"/></Types>)xml";

// Leads from the package root to the main document. The target must match the name under which the
// package builder stores document.xml.
constexpr std::string_view kPackageRelsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id)xml"
    R"xml(="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Ta)xml"
    R"xml(rget="word/document.xml"/></Relationships>)xml";

// Targets are relative to the word folder, so styles.xml means word/styles.xml. They must agree
// with the entry names in fresh_package_fixed_parts and with the overrides in the content types.
constexpr std::string_view kDocumentRelsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id)xml"
    R"xml(="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="st)xml"
    R"xml(yles.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relat)xml"
    R"xml(ionships/numbering" Target="numbering.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlform)xml"
    R"xml(ats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/></Relationships>)xml";

// Defines the style ids that build_docx_blocks writes: Title, Subtitle, Heading1 to Heading3,
// ListBullet and ListNumber. A paragraph naming an id that is not defined here would lose its
// look, so ids change in both places together. Font sizes are in half-points: 22 means 11 points.
constexpr std::string_view kStylesXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:r)xml"
    R"xml(PrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri" w:eastAsia="Calibri"/>)xml"
    R"xml(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w)xml"
    R"xml(:pPr><w:spacing w:after="80" w:line="264" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)xml"
    R"xml(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w)xml"
    R"xml(:style><w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal)xml"
    R"xml("/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="40" w:line="240" w:lineRule="auto")xml"
    R"xml(/><w:contextualSpacing/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="1F3864"/><w:spacing w:val="-4"/)xml"
    R"xml(><w:sz w:val="44"/><w:szCs w:val="44"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Subt)xml"
    R"xml(itle"><w:name w:val="Subtitle"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pP)xml"
    R"xml(r><w:spacing w:after="200"/></w:pPr><w:rPr><w:color w:val="595959"/><w:sz w:val="22"/><w:szCs w:val=)xml"
    R"xml("22"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>)xml"
    R"xml(<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:)xml"
    R"xml(pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="1F3864"/></w:pBdr><w:spacing w:before="2)xml"
    R"xml(40" w:after="80"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:bCs/><w:caps/><w:color w:val="1F3)xml"
    R"xml(864"/><w:spacing w:val="10"/><w:sz w:val="24"/><w:szCs w:val="24"/></w:rPr></w:style><w:style w:type)xml"
    R"xml(="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:va)xml"
    R"xml(l="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="160" w:after="40"/><w)xml"
    R"xml(:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="262626"/><w:sz w:val="23"/><w:sz)xml"
    R"xml(Cs w:val="23"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="hea)xml"
    R"xml(ding 3"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepL)xml"
    R"xml(ines/><w:spacing w:before="120" w:after="40"/><w:outlineLvl w:val="2"/></w:pPr><w:rPr><w:b/><w:bCs/>)xml"
    R"xml(<w:i/><w:iCs/><w:color w:val="404040"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:style><w:st)xml"
    R"xml(yle w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal")xml"
    R"xml(/><w:qFormat/><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:spacing w:after="4)xml"
    R"xml(0"/><w:ind w:left="360" w:hanging="360"/><w:contextualSpacing/></w:pPr></w:style><w:style w:type="pa)xml"
    R"xml(ragraph" w:styleId="ListNumber"><w:name w:val="List Number"/><w:basedOn w:val="Normal"/><w:qFormat/>)xml"
    R"xml(<w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr><w:spacing w:after="40"/><w:ind w:l)xml"
    R"xml(eft="360" w:hanging="360"/><w:contextualSpacing/></w:pPr></w:style></w:styles>)xml";

// Numbering 1 leads to the bullet definition and numbering 2 to the decimal one. The list styles
// above and build_docx_blocks use the same two ids, so the pairing has to hold in all three
// places. In the decimal pattern, %1 stands for the current count, giving "1.", "2." and so on.
constexpr std::string_view kNumberingXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:abstractNum w)xml"
    R"xml(:abstractNumId="0"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0"><w:start w:val="1"/><w:n)xml"
    R"xml(umFmt w:val="bullet"/><w:lvlText w:val="&#8226;"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="360" )xml"
    R"xml(w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/></w:rPr></w:lvl></w:a)xml"
    R"xml(bstractNum><w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl=")xml"
    R"xml(0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/><w:lvlJc w:val="left"/><w:)xml"
    R"xml(pPr><w:ind w:left="360" w:hanging="360"/></w:pPr></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstr)xml"
    R"xml(actNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num></w:numbering>)xml";

// Default tab stops stand 720 twentieths of a point apart, which is half an inch.
constexpr std::string_view kSettingsXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"xml(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:defaultTabStop)xml"
    R"xml( w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/></w:settings>)xml";

Error write_failed(std::string message) { return tool_error_with_message("document_write_failed", std::move(message)); }

std::string block_label(std::size_t n) { return fmt::format("block #{}", n); }

// Applies the length, line-break and character rules to one text; `label` opens the error message.
// The length is counted in Unicode scalars and includes bold markers.
Result<void> check_block_text(std::string_view text, std::string_view label) {
  if (unicode::count_scalars(text) > kMaxBlockTextChars)
    return fail(tool_error_invalid_args(fmt::format("{} is longer than {} characters", label, kMaxBlockTextChars)));
  // Needs a test of its own because is_xml_char_text accepts carriage return and line feed, which
  // XML allows.
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return fail(tool_error_invalid_args(fmt::format("{} contains a line break; use one block per paragraph", label)));
  if (!is_xml_char_text(text))
    return fail(tool_error_invalid_args(fmt::format("{} contains a character XML 1.0 cannot represent", label)));
  return {};
}

// The block's text (untrimmed) after the text checks and the emptiness rule.
Result<std::string_view> require_block_text(const DocumentBlock& block, std::size_t n) {
  // An absent text is treated as an empty one and so ends at the emptiness rule below.
  const std::string_view text = block.text ? std::string_view(*block.text) : std::string_view();
  ZORVIK_TRY(check_block_text(text, block_label(n) + " text"));
  if (unicode::trim_white_space(text).empty())
    return fail(tool_error_invalid_args(fmt::format("block #{} ({}) needs non-empty text", n, block.type)));
  // The view points into the block and is valid only as long as the block's text is.
  return text;
}

// Removes pairs of asterisks from the left and keeps a single one: "**a** * b" becomes "a * b",
// and three in a row leave one.
std::string without_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A memory ZIP writer's end: the archive closed into its buffer source and the bytes read out.
Result<std::string> close_into_bytes(zip_t* archive, zip_source_t* target) {
  // A failed zip_close leaves the archive open, so it has to be discarded here. The message is
  // copied first because it belongs to the archive.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(target);
    return fail(write_failed(std::move(text)));
  }
  std::string bytes;
  // The archive is gone by now; the caller's additional reference keeps the source alive for
  // reading and is released below on success and failure alike.
  bool ok = zip_source_open(target) == 0;
  if (ok) {
    // The size comes from seeking to the end and asking for the position; the second seek goes
    // back to the start for reading.
    ok = zip_source_seek(target, 0, SEEK_END) == 0;
    const zip_int64_t size = ok ? zip_source_tell(target) : -1;
    ok = size >= 0 && zip_source_seek(target, 0, SEEK_SET) == 0;
    if (ok) {
      // Read straight into place: the package can be tens of mebibytes.
      bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t room) {
        std::size_t got = 0;
        // One read may deliver less than asked for, so reading goes on until the room is filled.
        // Zero bytes before that point counts as a failure, like a negative result.
        while (ok && got < room) {
          const zip_int64_t n = zip_source_read(target, data + got, room - got);
          if (n <= 0)
            ok = false;
          else
            got += static_cast<std::size_t>(n);
        }
        // The string's length becomes the number of bytes really read, so storage that was not
        // written does not become part of it when the loop stops early.
        return got;
      });
    }
    zip_source_close(target);
  }
  // The error belongs to the source, so its text is copied before the source is freed.
  std::string text = ok ? std::string() : zip_error_strerror(zip_source_error(target));
  zip_source_free(target);
  if (!ok) return fail(write_failed(std::move(text)));
  return bytes;
}

// Whether libzip's reading of an entry's DOS date lies inside the years a DOS date can hold; a
// zero or otherwise impossible date reads outside them.
bool valid_dos_moment(time_t moment) {
  // The year is taken in local time because libzip converts DOS date fields as local time. A DOS
  // year is seven bits counted from 1980, so it ends at 1980 + 127 = 2107.
  const auto local = platform::local_time_at(static_cast<std::int64_t>(moment));
  return local && local->civil.year >= 1980 && local->civil.year <= 2107;
}

}  // namespace

// Takes over the known members whose JSON type fits and passes over the others, so a member of the
// wrong type looks absent and is judged later by build_docx_blocks. `position` counts from 0, the
// message from 1.
Result<DocumentBlock> read_document_block(const Json& element, std::size_t position) {
  if (!element.is_object())
    return fail(tool_error_invalid_args(fmt::format("block #{} must be an object", position + 1)));
  DocumentBlock block;
  if (const auto it = element.find("type"); it != element.end() && it->is_string()) block.type = it->get<std::string>();
  if (const auto it = element.find("text"); it != element.end() && it->is_string()) block.text = it->get<std::string>();
  if (const auto it = element.find("items"); it != element.end() && it->is_array()) {
    // Items that are not strings are dropped and the rest close up, so item numbers in messages
    // and typed lists count the kept items.
    for (const auto& item : *it)
      if (item.is_string()) block.items.push_back(item.get<std::string>());
  }
  if (const auto it = element.find("level"); it != element.end() && it->is_number_integer()) {
    // The value is capped at 255 before it is narrowed to eight bits. Without the cap, 257 would
    // wrap to 1 and pass as a heading level; with it, the range check in build_docx_blocks refuses
    // it. A negative or fractional number leaves the default level in place.
    if (it->is_number_unsigned()) {
      block.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 255));
    } else if (const auto level = it->get<std::int64_t>(); level >= 0) {
      block.level = static_cast<std::uint8_t>(std::min<std::int64_t>(level, 255));
    }
  }
  if (const auto it = element.find("align"); it != element.end() && it->is_string())
    block.align = it->get<std::string>();
  return block;
}

// Null, the form of an absent argument, is refused here. An empty array passes and is refused by
// build_docx_blocks. The first element that is not an object fails the whole argument.
Result<std::vector<DocumentBlock>> read_blocks_argument(const Json& blocks) {
  if (!blocks.is_array()) return fail(tool_error_invalid_args("blocks must be an array"));
  std::vector<DocumentBlock> out;
  out.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto block = ZORVIK_TRY(read_document_block(blocks[i], i));
    out.push_back(std::move(block));
  }
  return out;
}

// Tells whether the text is valid UTF-8 made of characters XML 1.0 allows. NUL, U+FFFE, U+FFFF and
// the control characters below U+0020 other than tab, line feed and carriage return fail; escaping
// could not make them legal. An empty text passes.
bool is_xml_char_text(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_scalar(text, pos);
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return false;
  }
  return true;
}

// Writes one w:p with its properties and runs. The text is escaped, but style, alignment and
// declaration go in as they are, so callers must pass fixed or checked values. A declaration that
// is not empty follows the tag name directly and has to bring its own leading space.
std::string docx_paragraph_xml(std::optional<std::string_view> style, std::optional<unsigned> numbering,
                               std::optional<std::string_view> align, std::string_view text, bool whole_bold,
                               std::string_view namespace_declaration) {
  std::string out = "<w:p";
  out += namespace_declaration;
  out += "><w:pPr>";
  // Style, numbering and alignment are written in the order the schema prescribes for paragraph
  // properties.
  if (style) out += fmt::format("<w:pStyle w:val=\"{}\"/>", *style);
  if (numbering) out += fmt::format("<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"{}\"/></w:numPr>", *numbering);
  if (align) out += fmt::format("<w:jc w:val=\"{}\"/>", *align);
  out += "</w:pPr>";
  constexpr std::string_view bold = "<w:rPr><w:b/><w:bCs/></w:rPr>";
  const auto run = [&](std::string_view piece, bool is_bold) {
    out += "<w:r>";
    if (is_bold) out += bold;
    // Splitting at markers can leave blanks at the ends of a run, as in "a **b** c". Without
    // xml:space="preserve" a reader may drop them and join the words.
    out += "<w:t xml:space=\"preserve\">";
    unicode::append_escaped_html(out, piece);
    out += "</w:t></w:r>";
  };
  // The whole paragraph is one bold run, so markers are taken out instead of switching bold on and
  // off.
  if (whole_bold) {
    run(without_markers(text), true);
  } else {
    // Pieces between markers alternate between plain (even) and bold (odd). "a **b** c" gives "a "
    // as piece 0, "b" as bold piece 1 and " c" as piece 2. A marker without a partner makes the
    // rest bold: "a **b" ends with a bold "b". An empty piece writes no run but still counts, so a
    // text that begins with a marker starts bold.
    std::size_t piece = 0;
    std::size_t from = 0;
    while (true) {
      const auto marker = text.find("**", from);
      const auto part = text.substr(from, marker == std::string_view::npos ? std::string_view::npos : marker - from);
      if (!part.empty()) run(part, piece % 2 == 1);
      if (marker == std::string_view::npos) break;
      from = marker + 2;
      ++piece;
    }
  }
  out += "</w:p>";
  return out;
}

// Renders the blocks in order into one string of paragraphs and counts them; the first block that
// breaks a rule fails the whole build. Where `support` says that a style is missing, direct
// formatting or typed markers stand in for it. Block and item numbers in messages count from 1.
Result<BuiltParagraphs> build_docx_blocks(const std::vector<DocumentBlock>& blocks, const DocxStyleSupport& support,
                                          std::string_view namespace_declaration) {
  if (blocks.empty()) return fail(tool_error_invalid_args("blocks must contain at least one block"));
  if (blocks.size() > kMaxBlocks)
    return fail(tool_error_invalid_args(fmt::format("a document may have at most {} blocks", kMaxBlocks)));
  BuiltParagraphs out;
  std::size_t total_chars = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    const std::size_t n = i + 1;
    std::optional<std::string_view> align;
    // "left" is accepted but leaves `align` unset, so no w:jc is written and the paragraph's style
    // decides.
    if (block.align) {
      if (*block.align != "left" && *block.align != "center" && *block.align != "right")
        return fail(tool_error_invalid_args(
            fmt::format("block #{}: align must be left, center, or right, not {}", n, json_quote(*block.align))));
      if (*block.align != "left") align = *block.align;
    }
    // Keeps the XML and the paragraph count in step. The write and append bodies compare this
    // count with what they read back, so a paragraph added without counting would make them fail.
    const auto paragraph = [&](std::optional<std::string_view> style, std::optional<unsigned> numbering,
                               std::string_view text, bool whole_bold) {
      out.xml += docx_paragraph_xml(style, numbering, align, text, whole_bold, namespace_declaration);
      ++out.paragraph_count;
    };
    const auto& type = block.type;
    if (type == "title" || type == "subtitle" || type == "heading" || type == "paragraph") {
      auto text = ZORVIK_TRY(require_block_text(block, n));
      if (type == "title") {
        // Without the Title style the paragraph is set in bold directly, and markers in its text
        // are removed because bold covers all of it.
        if (support.title)
          paragraph("Title", std::nullopt, text, false);
        else
          paragraph(std::nullopt, std::nullopt, text, true);
      } else if (type == "subtitle") {
        // Unlike title and heading, a subtitle without its style becomes a plain paragraph, and
        // its bold markers still work.
        paragraph(support.subtitle ? std::optional<std::string_view>("Subtitle") : std::nullopt, std::nullopt, text,
                  false);
      } else if (type == "heading") {
        // A level of 0 and one capped at 255 both end here, so the selection below can take
        // whatever is neither 1 nor 2 as 3.
        if (block.level < 1 || block.level > 3)
          return fail(tool_error_invalid_args(fmt::format("block #{}: heading level must be 1, 2, or 3, not {}", n,
                                                          static_cast<unsigned>(block.level))));
        const bool offered = block.level == 1   ? support.heading1
                             : block.level == 2 ? support.heading2
                                                : support.heading3;
        // The lambda takes a view, so the name is held in a string that lives through the call.
        const std::string style = fmt::format("Heading{}", static_cast<unsigned>(block.level));
        if (offered)
          paragraph(style, std::nullopt, text, false);
        else
          paragraph(std::nullopt, std::nullopt, text, true);
      } else {
        paragraph(std::nullopt, std::nullopt, text, false);
      }
      // Counts the text as sent, with its bold markers.
      total_chars += unicode::count_scalars(text);
    } else if (type == "bullets" || type == "numbered") {
      if (block.items.empty())
        return fail(tool_error_invalid_args(fmt::format("block #{} ({}) needs at least one item", n, type)));
      if (block.items.size() > kMaxListItems)
        return fail(
            tool_error_invalid_args(fmt::format("block #{}: a list may have at most {} items", n, kMaxListItems)));
      const bool bullets = type == "bullets";
      for (std::size_t j = 0; j < block.items.size(); ++j) {
        const auto& item = block.items[j];
        const std::size_t m = j + 1;
        ZORVIK_TRY(check_block_text(item, fmt::format("block #{} item #{}", n, m)));
        if (unicode::trim_white_space(item).empty())
          return fail(tool_error_invalid_args(fmt::format("block #{} item #{} is empty", n, m)));
        // With list support the item names a list style and numbering id 1 for bullets or 2 for
        // numbers. Otherwise the marker is typed in front of the text: the third item "x" of a
        // numbered block becomes "3. x", and the next block starts at 1 again. Typed markers are
        // not added to the character total.
        if (support.lists) {
          paragraph(bullets ? "ListBullet" : "ListNumber", bullets ? 1U : 2U, item, false);
        } else {
          paragraph(std::nullopt, std::nullopt,
                    (bullets ? std::string("\xE2\x80\xA2 ") : fmt::format("{}. ", m)) + item, false);
        }
        total_chars += unicode::count_scalars(item);
      }
    } else if (type == "spacer") {
      // A paragraph without properties or runs, which still counts as a paragraph. An align value
      // on a spacer has been checked above but has no effect.
      out.xml += "<w:p";
      out.xml += namespace_declaration;
      out.xml += "/>";
      ++out.paragraph_count;
    } else {
      return fail(tool_error_invalid_args(fmt::format(
          "block #{}: unknown block type {}; use title, subtitle, heading, paragraph, bullets, numbered, or spacer", n,
          json_quote(type))));
    }
    // Tested after each block, so the build stops at the block that crosses the limit instead of
    // rendering the remaining ones.
    if (total_chars > kMaxDocumentChars)
      return fail(tool_error_with_message("document_too_large",
                                          fmt::format("the document text exceeds {} characters", kMaxDocumentChars)));
  }
  return out;
}

std::string fresh_document_xml(std::string_view paragraphs) {
  std::string out;
  out.reserve(paragraphs.size() + 512);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  out +=
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
  out += paragraphs;
  out +=
      "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1080\" w:right=\"1080\" "
      "w:bottom=\"1080\" w:left=\"1080\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>"
      "<w:cols w:space=\"720\"/></w:sectPr></w:body></w:document>";
  return out;
}

const std::vector<FixedPart>& fresh_package_fixed_parts() {
  static const std::vector<FixedPart> parts = {{"[Content_Types].xml", kContentTypesXml},
                                               {"_rels/.rels", kPackageRelsXml},
                                               {"word/_rels/document.xml.rels", kDocumentRelsXml},
                                               {"word/styles.xml", kStylesXml},
                                               {"word/numbering.xml", kNumberingXml},
                                               {"word/settings.xml", kSettingsXml}};
  return parts;
}

// Builds the archive in a memory buffer that starts empty and grows as libzip writes. The result
// is the complete package, or "document_write_failed" with libzip's message.
Result<std::string> build_fresh_docx_package(std::string_view document_xml) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    // When opening fails, the source still belongs to this function and has to be freed here.
    if (target) zip_source_free(target);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(write_failed(std::move(text)));
  }
  zip_error_fini(&error);
  // The archive now owns the first reference and drops it when closed. This second one lets
  // close_into_bytes read the finished buffer, and the error path below must release it too.
  zip_source_keep(target);
  const auto& fixed = fresh_package_fixed_parts();
  const std::vector<FixedPart> entries = {fixed[0], fixed[1], fixed[2], {kDocumentPart, document_xml},
                                          fixed[3], fixed[4], fixed[5]};
  for (const auto& entry : entries) {
    // libzip refers to these bytes without copying them and reads them when the archive is closed,
    // so the fixed parts and document_xml must stay alive until close_into_bytes returns.
    zip_source_t* data = zip_source_buffer(archive, entry.xml.data(), entry.xml.size(), 0);
    const std::string name(entry.name);
    const zip_int64_t index = data ? zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    // zip_file_add takes over the data source only when it succeeds.
    if (index < 0) {
      if (data) zip_source_free(data);
    }
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kDosTimeMidnight, kDosDate1980, 0) != 0) {
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      zip_source_free(target);
      return fail(write_failed(std::move(text)));
    }
  }
  return close_into_bytes(archive, target);
}

// Finds the byte offset in document_xml where new body paragraphs may be inserted, and whether
// they must declare the w prefix themselves. A document without a w:body, or with a body that has
// no child elements, is refused as "invalid_docx".
Result<DocxAppendPoint> find_docx_append_point(std::string_view document_xml) {
  auto parsed = ZORVIK_TRY(parse_docx_part_xml(document_xml, kDocumentPart));
  const XmlTree& tree = parsed;
  DocxAppendPoint point;
  // The first prefix bound to the main namespace decides. If it is w, added paragraphs can use it
  // as it stands; if it is another one, or the root does not bind the namespace, they carry their
  // own declaration.
  point.declare_word_namespace = true;
  for (const auto& [prefix, uri] : tree.root_namespaces) {
    if (uri != kWordNamespace) continue;
    point.declare_word_namespace = prefix != "w";
    break;
  }
  std::uint32_t body = kNoNode;
  for (std::uint32_t i = 1; i < tree.nodes.size(); ++i) {
    if (tree.is_word_element(i, "body")) {
      body = i;
      break;
    }
  }
  if (body == kNoNode) return fail(tool_error_new("invalid_docx", "word/document.xml has no w:body to append to"));
  std::uint32_t last_section = kNoNode;
  std::uint32_t last_element = kNoNode;
  // Looks at direct children only. A w:sectPr inside a paragraph's properties ends an earlier
  // section and must not be taken for the one that closes the body.
  for (auto child = tree.nodes[body].first_child; child != kNoNode; child = tree.nodes[child].next_sibling) {
    if (tree.nodes[child].kind != XmlNode::Kind::element) continue;
    last_element = child;
    if (tree.is_word_element(child, "sectPr")) last_section = child;
  }
  // New paragraphs go in front of the body's last section properties, which have to stay behind
  // the content. Without them the offset is the end of the last element, so text or white space
  // after that element follows the new paragraphs.
  if (last_section != kNoNode) {
    point.offset = tree.nodes[last_section].start;
  } else if (last_element != kNoNode) {
    point.offset = tree.nodes[last_element].end;
  } else {
    return fail(tool_error_new("invalid_docx", "word/document.xml has an empty body"));
  }
  return point;
}

// Returns the package with its document.xml replaced and the contents of its other entries kept.
// document_xml is read when the archive is closed, so it must stay valid for the whole call.
Result<std::string> write_docx_package(const DocxPackage& package, std::string_view document_xml) {
  zip_error_t error;
  zip_error_init(&error);
  // libzip writes the changed archive over the buffer it was opened on (keeping the unchanged
  // start of it in place), so it works on a copy of its own that it frees: the package's bytes
  // stay as they were read.
  const auto& old_bytes = package.bytes();
  // malloc(0) may return null, which would look like running out of memory, so at least one byte
  // is asked for. The buffer must come from malloc because libzip releases it with free.
  void* copy = std::malloc(old_bytes.empty() ? 1 : old_bytes.size());
  if (!copy) return fail(write_failed("out of memory copying the package"));
  std::memcpy(copy, old_bytes.data(), old_bytes.size());
  // The argument 1 passes ownership of the copy to the source. If the source cannot be created,
  // the copy still belongs to this function and is freed on the next line.
  zip_source_t* target = zip_source_buffer_create(copy, old_bytes.size(), 1, &error);
  if (!target) std::free(copy);
  zip_t* archive = target ? zip_open_from_source(target, 0, &error) : nullptr;
  if (!archive) {
    if (target) zip_source_free(target);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(write_failed(std::move(text)));
  }
  zip_error_fini(&error);
  zip_source_keep(target);
  // The way out once the archive is open: it is dropped without writing, then the kept reference
  // is released. The Error is complete before the call, so its text from the archive is already
  // copied.
  const auto abandon = [&](Error failure) {
    zip_discard(archive);
    zip_source_free(target);
    return fail(std::move(failure));
  };
  const auto writer_error = [&] { return write_failed(zip_strerror(archive)); };
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The stored name bytes are compared without any character set conversion.
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw_name || zip_stat_index(archive, index, 0, &stat) != 0)
      return abandon(
          tool_error_with_message("invalid_docx", std::string("Could not read ZIP entry: ") + zip_strerror(archive)));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
      return abandon(
          tool_error_with_message("invalid_docx", std::string("Could not read ZIP entry: ") + zip_strerror(archive)));
    // The upper 16 bits of the attributes hold a Unix mode when the entry names Unix as its
    // system. A mode without permission bits is treated like none.
    const bool unix_bits = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 07777) != 0;
    if (std::string_view(raw_name) == kDocumentPart) {
      // Written anew with its old method at the default level; its own permission bits stay.
      zip_source_t* data = zip_source_buffer(archive, document_xml.data(), document_xml.size(), 0);
      if (!data) return abandon(writer_error());
      if (zip_file_replace(archive, index, data, 0) != 0) {
        zip_source_free(data);
        return abandon(writer_error());
      }
      // `stat` was filled before the replacement, so it still tells the old method. Deflate is
      // used when the method is not known.
      const zip_int32_t method =
          (stat.valid & ZIP_STAT_COMP_METHOD) ? static_cast<zip_int32_t>(stat.comp_method) : ZIP_CM_DEFLATE;
      if (zip_set_file_compression(archive, index, method, 0) != 0 ||
          zip_file_set_dostime(archive, index, kDosTimeMidnight, kDosDate1980, 0) != 0)
        return abandon(writer_error());
      continue;
    }
    // Every other entry keeps its compressed bytes: libzip copies an entry whose data did not
    // change as stored. Only its directory facts may change here.
    if ((stat.valid & ZIP_STAT_MTIME) == 0 || !valid_dos_moment(stat.mtime)) {
      // The date is set only when it is absent or outside the DOS range; other entries keep
      // theirs.
      if (zip_file_set_dostime(archive, index, kDosTimeMidnight, kDosDate1980, 0) != 0) return abandon(writer_error());
    }
    // The file type becomes a regular file, while existing permission bits and the lower 16 bits
    // stay. Unix attributes 0x01ED0000, mode 0755 without a type, become 0x81ED0000. An entry
    // without Unix bits gets 0x81A40000, which is 0100644 in the upper half and zero below.
    const std::uint32_t bits = unix_bits ? (attributes >> 16) & 07777 : kDefaultPermissionBits;
    const std::uint32_t wanted = ((kRegularFileType | bits) << 16) | (unix_bits ? attributes & 0xFFFF : 0);
    // Entries already in the wanted form are not touched.
    if (system != ZIP_OPSYS_UNIX || attributes != wanted) {
      if (zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, wanted) != 0)
        return abandon(writer_error());
    }
  }
  return close_into_bytes(archive, target);
}

}  // namespace zorvik::documents
