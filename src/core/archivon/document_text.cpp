#include "core/archivon/document_text.h"

#include <zip.h>

#include <memory>

#include "base/unicode.h"
#include "core/documents/xml.h"
#include "platform/descriptor_copy.h"
#include "platform/file_objects.h"

namespace zorvik::archivon {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The entry's bytes, reading one byte past the bound; none on any failure.
std::optional<std::string> read_document_part(zip_t* archive) {
  const zip_int64_t index = zip_name_locate(archive, "word/document.xml", ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (!(stat.valid & ZIP_STAT_COMP_METHOD) || (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
    return std::nullopt;
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::nullopt;
  std::string bytes(kMaxDocumentXmlBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const zip_int64_t n = zip_fread(entry.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDocumentXmlBytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Joins every text node that is not all white space, one space apart, as the part is read.
class TextJoiner : public documents::XmlNodeHandler {
 public:
  std::string joined;

  void start_element(std::string_view, std::string_view, std::size_t) override {}
  void end_element(std::size_t) override {}
  void text(std::string&& text, std::size_t, std::size_t) override {
    if (unicode::trim_white_space(text).empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += text;
  }
};

}  // namespace

std::optional<std::string> extract_document_text(const platform::FileHandle& file, std::string_view extension) {
  if (extension != "docx") return std::nullopt;
  if (!platform::rewind_file(file)) return std::nullopt;
  // libzip takes the descriptor it is given and closes it; it gets a duplicate of ours.
  auto duplicate = platform::duplicate_handle(file);
  if (!duplicate) return std::nullopt;
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(duplicate->fd(), ZIP_RDONLY, &error));
  if (!archive) return std::nullopt;
  (void)duplicate->release();

  const auto bytes = read_document_part(archive.get());
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  // Text nodes only: the text of a run is gathered once, as the document holds it.
  TextJoiner joiner;
  if (!documents::read_docx_part_xml(*bytes, "word/document.xml", joiner)) return std::nullopt;
  std::string& joined = joiner.joined;
  if (unicode::trim_white_space(joined).empty()) return std::nullopt;
  return joined;
}

}  // namespace zorvik::archivon
