// What the Word document tests share: ZIP packages built in memory with libzip, the committed
// document.xml fixtures, the raw entries of a package as libzip stores them, and the outside
// reader (python-docx and zipfile) run on a written document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/test_support.h"

namespace zorvik::documents::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0100600; 0: no Unix bits at all; none: libzip's default
};

// A ZIP archive of the entries in order, each dated 2020-06-15 12:30:00.
std::string make_zip(const std::vector<ZipEntry>& entries);
// A package of [Content_Types].xml, the given document.xml and the extra entries.
std::string make_docx(std::string_view document_xml, const std::vector<ZipEntry>& extra = {});

// A committed document.xml fixture by file name.
std::string fixture(std::string_view name);
// A committed golden file by file name.
std::string golden(std::string_view name);

// One entry as stored: name, method, CRC, sizes and the compressed bytes.
struct RawEntry {
  std::string name;
  std::int32_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::string compressed;
  bool operator==(const RawEntry&) const = default;
};
std::vector<RawEntry> raw_entries(std::string_view zip);
// An entry's inflated content.
std::string entry_text(std::string_view zip, std::string_view name);

// The outside reader's JSON for "docx" (paragraphs) or "zip" (entries) of a file.
Json outside_reader(std::string_view kind, const std::filesystem::path& path);

// xmllint --noout on the text; its error output, empty when it accepts the text.
std::string xmllint_errors(std::string_view xml);

}  // namespace zorvik::documents::test
