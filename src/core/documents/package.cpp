/*
 * Loads DOCX files and takes text and style facts out of them within fixed size bounds.
 * read_docx_package_bytes reads the file, open_docx_package opens those bytes in memory as a ZIP
 * archive held by a DocxPackage, and read_docx_body and read_optional_docx_part inflate single
 * parts through read_entry. extract_docx_text_segments and docx_style_support then work on the XML
 * text alone and need no open package. File and part sizes are checked twice, first as stated and
 * then as read, because the stated size may not hold.
 */
#include "core/documents/package.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <span>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/documents/xml.h"
#include "core/files/file_ops.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"

namespace zorvik::documents {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return files::display_path(path); }

// How an entry read ended.
enum class EntryRead { ok, missing, too_large_declared, too_large_read, read_error };

// Which fields count depends on the outcome: "error" is set for read_error alone, and "declared"
// is 0 when the archive states no size. After too_large_read the bytes are cut at one past the
// bound.
struct EntryBytes {
  EntryRead outcome = EntryRead::ok;
  std::string bytes;
  std::uint64_t declared = 0;
  std::string error;  // the ZIP reader's text of a read error
};

// Looks the entry up by its exact name and inflates it: the declared size is checked before any
// byte is read, and the read stops one byte past the bound.
EntryBytes read_entry(zip_t* archive, std::string_view name) {
  EntryBytes out;
  const std::string wanted(name);
  // The raw flag compares the name with the stored bytes, without converting character sets, and
  // case matters because no case-folding flag is given.
  const zip_int64_t index = zip_name_locate(archive, wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    out.outcome = EntryRead::missing;
    return out;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An entry that is listed but cannot be examined or opened is reported as missing, so for an
  // optional part it looks the same as an absent one.
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    out.outcome = EntryRead::missing;
    return out;
  }
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    out.outcome = EntryRead::missing;
    return out;
  }
  out.declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  if (out.declared > kMaxPartBytes) {
    zip_fclose(file);
    out.outcome = EntryRead::too_large_declared;
    return out;
  }
  // The extra byte tells a part of exactly kMaxPartBytes, which is accepted, from a longer one.
  constexpr std::size_t cap = kMaxPartBytes + 1;
  // One byte more than declared lets an honest part end without growing the buffer: for 100
  // declared bytes the buffer is 101, the data fills 100, and the next read returns 0.
  out.bytes.resize(std::min<std::size_t>(out.declared + 1, cap));
  std::size_t got = 0;
  while (true) {
    // Reached when the data outruns the buffer. With no declared size the buffer starts at 1 byte
    // and grows to 4098 next, then roughly doubles up to the cap.
    if (got == out.bytes.size()) {
      if (got >= cap) break;
      out.bytes.resize(std::min<std::size_t>(got * 2 + 4096, cap));
    }
    const zip_int64_t n = zip_fread(file, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      out.outcome = EntryRead::read_error;
      // The text belongs to the open entry, so it is copied before the entry is closed.
      out.error = zip_file_strerror(file);
      zip_fclose(file);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  zip_fclose(file);
  // Drops the unused tail, which would otherwise stay in the part as zero bytes.
  out.bytes.resize(got);
  if (got > kMaxPartBytes) out.outcome = EntryRead::too_large_read;
  return out;
}

Error part_too_large(std::string_view name, std::uint64_t size) {
  return tool_error_with_message("document_xml_too_large",
                                 fmt::format("{} is {} bytes; the limit is {}", name, size, kMaxPartBytes));
}

// An unsigned 32-bit decimal number: an optional "+", digits only, no overflow.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  // from_chars takes no leading "+", so one is removed here. "+7" gives 7, while "++7", "-1" and a
  // lone "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early counts as failure too: "12x" parses as 12 but leaves the "x", and 4294967296 is
  // out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A part that does not parse is treated like a missing one, so broken styles or numbering only
// reduce what docx_style_support finds and raise no error.
std::optional<XmlTree> parse_or_none(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return std::nullopt;
  auto tree = parse_docx_part_xml(*text, name);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// The format of an abstract numbering's level 0: the first `w:numFmt` with a value in a level
// whose `w:ilvl` is "0", looking level by level.
std::optional<std::string> level_zero_format(const XmlTree& tree, std::uint32_t abstract) {
  for (auto child = tree.nodes[abstract].first_child; child != kNoNode; child = tree.nodes[child].next_sibling) {
    if (!tree.is_word_element(child, "lvl") || tree.word_attribute(child, "ilvl") != "0") continue;
    for (auto item = tree.nodes[child].first_child; item != kNoNode; item = tree.nodes[item].next_sibling) {
      if (!tree.is_word_element(item, "numFmt")) continue;
      // If the level's first format has no value, the break below ends this level only; a later
      // level that also has "ilvl" 0 is still tried.
      if (auto value = tree.word_attribute(item, "val")) return std::string(*value);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

Error document_io_error(const fs::path& path, std::error_code error) {
  return tool_error_with_message("document_io",
                                 "Could not access " + shown(path) + ": " + platform::io_error_text(error));
}

// Case is ignored, so "REPORT.DOCX" passes. A file named just ".docx" is refused, because the
// standard path type gives such a name no extension.
Result<void> check_docx_extension(const fs::path& path) {
  const auto extension = path.extension().string();
  if (extension.size() == 5 && unicode::ascii_lower(extension) == ".docx") return {};
  return fail(tool_error_with_message(
      "unsupported_document", shown(path) + " is not a .docx document. Native document tools currently support DOCX."));
}

Result<std::string> read_docx_package_bytes(const fs::path& path) {
  ZORVIK_TRY(check_docx_extension(path));
  // Links are followed; the resolved file is opened without ever waiting on a FIFO.
  auto resolved = platform::resolve_path(path);
  if (!resolved) return fail(document_io_error(path, resolved.error()));
  auto file = platform::open_for_reading_nofollow(resolved->real);
  if (!file) return fail(document_io_error(path, file.error()));
  // The facts come from the open descriptor, not the path, so they describe the very file that is
  // read below even if the name is replaced meanwhile.
  auto facts = platform::stat_descriptor(*file);
  if (!facts) return fail(document_io_error(path, facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::regular)
    return fail(tool_error_with_message("not_a_file", shown(path) + " is not a regular file"));
  // Refuses an oversized file before any of it is read into memory.
  if (facts->size > kMaxPackageBytes)
    return fail(tool_error_with_message("document_too_large", fmt::format("{} is {} bytes; the DOCX limit is {} bytes",
                                                                          shown(path), facts->size, kMaxPackageBytes)));
  // Read straight into place up to one byte past the limit, which tells a file that grew past it.
  auto bytes = platform::read_at_most(*file, kMaxPackageBytes + 1);
  if (!bytes) return fail(document_io_error(path, bytes.error()));
  if (bytes->size() > kMaxPackageBytes)
    return fail(tool_error_with_message(
        "document_too_large", fmt::format("{} expanded beyond the {}-byte DOCX limit", shown(path), kMaxPackageBytes)));
  return std::move(*bytes);
}

// Depends on the content alone: the same bytes give the same id under any path, and any edit gives
// a new one.
std::string local_file_source_id(std::string_view bytes) { return "local-file:sha256:" + sha256_hex_text(bytes); }

// Takes over the archive, which keeps reading from the string behind "bytes"; the two must stay
// together for the life of the package.
DocxPackage::DocxPackage(fs::path path, std::unique_ptr<const std::string> bytes, zip_t* archive)
    : path_(std::move(path)), bytes_(std::move(bytes)), archive_(archive) {}

// The source's handle is set to null, so its destructor does not discard the archive a second
// time.
DocxPackage::DocxPackage(DocxPackage&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::move(other.bytes_)),
      archive_(std::exchange(other.archive_, nullptr)) {}

DocxPackage& DocxPackage::operator=(DocxPackage&& other) noexcept {
  if (this != &other) {
    // The old archive goes first, while the bytes it refers to still exist; the assignment of
    // bytes_ below frees them.
    if (archive_) zip_discard(archive_);
    path_ = std::move(other.path_);
    bytes_ = std::move(other.bytes_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

// This body runs before the members are destroyed, so the archive is dropped while its bytes are
// alive. Discarding writes nothing back.
DocxPackage::~DocxPackage() {
  if (archive_) zip_discard(archive_);
}

Result<DocxPackage> open_docx_package(const fs::path& path, std::string bytes) {
  // The string lives on the heap so that its data keeps one address when the package is moved. A
  // short string held directly would carry its characters inside itself, and a move would leave
  // the archive pointing at the old place.
  auto owned = std::make_unique<const std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it borrows the memory, and "owned" stays
  // responsible for it.
  zip_source_t* source = zip_source_buffer_create(owned->data(), owned->size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    // An archive that opens takes over the source, so it is freed by hand only when opening
    // failed.
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(tool_error_with_message("invalid_docx", shown(path) + " is not a valid DOCX ZIP package: " + text));
  }
  zip_error_fini(&error);
  // Built before the entry count is checked, so that the early return below discards the archive
  // through the destructor.
  DocxPackage package(path, std::move(owned), archive);
  if (zip_get_num_entries(archive, 0) > static_cast<zip_int64_t>(kMaxPackageEntries))
    return fail(tool_error_with_message("document_too_complex", shown(path) + " contains too many package entries"));
  return package;
}

// The body is required and must be valid UTF-8 as it stands: a missing, oversized, unreadable or
// badly encoded one is an error.
Result<std::string> read_docx_body(const DocxPackage& package) {
  auto entry = read_entry(package.archive(), kDocumentPart);
  switch (entry.outcome) {
    case EntryRead::missing:
      return fail(tool_error_new("invalid_docx", "The DOCX package does not contain word/document.xml"));
    case EntryRead::too_large_declared:
      return fail(part_too_large(kDocumentPart, entry.declared));
    case EntryRead::too_large_read:
      return fail(tool_error_new("document_xml_too_large", "word/document.xml expanded beyond the allowed size"));
    case EntryRead::read_error:
      return fail(tool_error_with_message("invalid_docx", entry.error));
    case EntryRead::ok:
      break;
  }
  if (!unicode::is_valid_utf8(entry.bytes))
    return fail(tool_error_new("invalid_docx", "word/document.xml is not valid UTF-8"));
  return std::move(entry.bytes);
}

// Absence is a normal result here, returned as an empty optional, and badly encoded text is
// repaired by to_valid_utf8 where read_docx_body would refuse it.
Result<std::optional<std::string>> read_optional_docx_part(const DocxPackage& package, std::string_view name) {
  auto entry = read_entry(package.archive(), name);
  switch (entry.outcome) {
    case EntryRead::missing:
      return std::optional<std::string>();
    case EntryRead::too_large_declared:
      return fail(part_too_large(name, entry.declared));
    case EntryRead::read_error:
      return fail(tool_error_with_message("invalid_docx", entry.error));
    case EntryRead::too_large_read:
      // A part that inflates past its declared bound arrives cut short, and then does not parse.
      entry.bytes.resize(kMaxPartBytes + 1);
      break;
    case EntryRead::ok:
      break;
  }
  return std::optional<std::string>(unicode::to_valid_utf8(entry.bytes));
}

namespace {

// Collects the text directly inside `w:t` elements as the part is read, each with its nearest
// paragraph, so that no tree of the (possibly 8 MiB) body is held.
class SegmentCollector : public XmlNodeHandler {
 public:
  DocxText out;
  // Turns false once a segment belongs to a lower paragraph than the one before it, which tells
  // the extractor to sort.
  bool in_order = true;

  void start_element(std::string_view ns, std::string_view local, std::size_t) override {
    const bool word = ns == kWordNamespace;
    // An element starts with its parent's paragraph, so runs and text deep inside a paragraph keep
    // its number. A new paragraph takes the next number as it opens, which gives an outer
    // paragraph a lower number than one nested in it.
    const std::size_t inherited = open_.empty() ? kNone : open_.back().paragraph;
    const std::size_t paragraph = word && local == "p" ? out.paragraph_count++ : inherited;
    // Pushed for every element, wanted or not, so that the pop in end_element stays in step.
    open_.push_back({paragraph, word && local == "t"});
  }
  void end_element(std::size_t) override { open_.pop_back(); }
  void text(std::string&& text, std::size_t start, std::size_t end) override {
    // Text counts only when its immediate parent is a "t" element of the Word namespace and some
    // paragraph encloses it.
    if (open_.empty() || !open_.back().is_text || open_.back().paragraph == kNone) return;
    const std::size_t paragraph = open_.back().paragraph;
    // With a text box inside paragraph 0 the segments may arrive as 0, 1, 0; the last one clears
    // the flag, and the stable sort later gives 0, 0, 1.
    if (!out.segments.empty() && out.segments.back().paragraph > paragraph) in_order = false;
    out.segments.push_back({std::move(text), start, end, paragraph});
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Open {
    std::size_t paragraph;  // the element's own paragraph, or the one it lies in
    bool is_text;
  };
  std::vector<Open> open_;
};

}  // namespace

Result<DocxText> extract_docx_text_segments(std::string_view document_xml) {
  SegmentCollector collector;
  ZORVIK_TRY(read_docx_part_xml(document_xml, kDocumentPart, collector));
  // A paragraph nested in another (a text box) interrupts its outer paragraph's text: group
  // each paragraph's segments together, each group keeping document order.
  if (!collector.in_order)
    std::stable_sort(collector.out.segments.begin(), collector.out.segments.end(),
                     [](const DocxTextSegment& a, const DocxTextSegment& b) { return a.paragraph < b.paragraph; });
  return std::move(collector.out);
}

// A paragraph without text still gets an empty string, so the position in the result is the
// paragraph's number.
std::vector<std::string> paragraph_texts(const DocxText& text) {
  std::vector<std::string> out(text.paragraph_count);
  for (const auto& segment : text.segments) out[segment.paragraph] += segment.text;
  return out;
}

// Title and heading support needs only the style ids. List support also needs numbering instances
// 1 and 2 to be a bullet and a decimal list, found by following each instance to its abstract
// definition.
DocxStyleSupport docx_style_support(const std::optional<std::string>& styles,
                                    const std::optional<std::string>& numbering) {
  DocxStyleSupport support;
  bool list_bullet = false;
  bool list_number = false;
  if (auto tree = parse_or_none(styles, kStylesPart)) {
    for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) {
      if (!tree->is_word_element(i, "style")) continue;
      const auto id = tree->word_attribute(i, "styleId");
      if (!id) continue;
      support.title |= *id == "Title";
      support.subtitle |= *id == "Subtitle";
      support.heading1 |= *id == "Heading1";
      support.heading2 |= *id == "Heading2";
      support.heading3 |= *id == "Heading3";
      list_bullet |= *id == "ListBullet";
      list_number |= *id == "ListNumber";
    }
  }
  std::map<std::uint32_t, std::string> instance_formats;
  if (auto tree = parse_or_none(numbering, kNumberingPart)) {
    // Filled in a first pass over all nodes, so an instance finds its definition wherever that
    // stands in the part. A repeated id keeps the last definition that has a format.
    std::map<std::string, std::string, std::less<>> abstract_formats;
    for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) {
      if (!tree->is_word_element(i, "abstractNum")) continue;
      const auto id = tree->word_attribute(i, "abstractNumId");
      if (!id) continue;
      if (auto format = level_zero_format(*tree, i)) abstract_formats[std::string(*id)] = *format;
    }
    for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) {
      if (!tree->is_word_element(i, "num")) continue;
      const auto id = tree->word_attribute(i, "numId");
      const auto number = id ? read_u32(*id) : std::nullopt;
      if (!number) continue;
      for (auto child = tree->nodes[i].first_child; child != kNoNode; child = tree->nodes[child].next_sibling) {
        if (!tree->is_word_element(child, "abstractNumId")) continue;
        // An instance that names an unknown definition, or one without a level 0 format, gets no
        // entry. The break below means only its first reference is read.
        if (const auto value = tree->word_attribute(child, "val")) {
          if (const auto found = abstract_formats.find(*value); found != abstract_formats.end())
            instance_formats[*number] = found->second;
        }
        break;
      }
    }
  }
  // An instance without a format gives empty text, which equals neither name tested below.
  const auto format_of = [&](std::uint32_t n) {
    const auto it = instance_formats.find(n);
    return it == instance_formats.end() ? std::string_view() : std::string_view(it->second);
  };
  support.lists = list_bullet && list_number && format_of(1) == "bullet" && format_of(2) == "decimal";
  return support;
}

}  // namespace zorvik::documents
