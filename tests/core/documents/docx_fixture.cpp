/*
 * Builds DOCX packages in memory and takes finished ones apart again, so a test can compare what
 * went in with what came out. make_docx puts a document.xml between golden parts and passes the
 * list to make_zip, which writes through libzip into a memory buffer. raw_entries and entry_text
 * open such bytes read-only, one for the stored form, the other for the inflated text. Two further
 * checks run as separate processes, a Python script and xmllint, so the result is judged by
 * readers other than the program's own.
 */
#include "core/documents/docx_fixture.h"

#include <zip.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorvik::documents::test {

namespace fs = std::filesystem;

namespace {

fs::path here() { return fs::path(ZORVIK_SOURCE_DIR) / "tests" / "core" / "documents"; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  // Closing the archive drops its reference to the buffer; this extra one keeps the written bytes
  // alive until they are read back below.
  zip_source_keep(target);
  for (const auto& entry : entries) {
    // libzip does not copy the data here and reads it at zip_close, so the entries must stay
    // unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << zip_strerror(archive);
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_dostime(archive, i, (12 << 11) | (30 << 5), ((2020 - 1980) << 9) | (6 << 5) | 15, 0);
    // An empty optional does not compare equal to 0, so it passes both branches and keeps the
    // library's default. A mode such as 0100600 goes into the upper 16 bits of the attributes.
    if (entry.unix_mode == 0U)
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0);
    else if (entry.unix_mode)
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
  }
  EXPECT_EQ(zip_close(archive), 0);
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(zip_source_tell(target)), '\0');
  zip_source_seek(target, 0, SEEK_SET);
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  return bytes;
}

std::string make_docx(std::string_view document_xml, const std::vector<ZipEntry>& extra) {
  std::vector<ZipEntry> entries = {{"[Content_Types].xml", golden("content_types.xml")},
                                   {"_rels/.rels", golden("package.rels")},
                                   {"word/document.xml", std::string(document_xml)}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return make_zip(entries);
}

std::string fixture(std::string_view name) { return read_all(here() / "fixtures" / name); }
std::string golden(std::string_view name) { return read_all(here() / "golden" / name); }

std::vector<RawEntry> raw_entries(std::string_view zip) {
  std::vector<RawEntry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // After a failed open the source still belongs to the caller and has to be freed here. After a
  // successful one the archive owns it, and zip_discard releases both.
  if (!archive) {
    ADD_FAILURE() << "not a ZIP archive";
    zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    RawEntry entry{stat.name, stat.comp_method, stat.crc, stat.size, std::string(stat.comp_size, '\0')};
    // The flag returns the bytes as stored, without inflating them, which is why the buffer has
    // comp_size bytes and not size.
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    if (file) {
      zip_fread(file, entry.compressed.data(), entry.compressed.size());
      zip_fclose(file);
    }
    out.push_back(std::move(entry));
  }
  zip_discard(archive);
  return out;
}

std::string entry_text(std::string_view zip, std::string_view name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    return {};
  }
  std::string out;
  // A missing entry gives an empty string, as does an unreadable archive, so callers cannot tell
  // these from an empty entry.
  if (zip_file_t* file = zip_fopen(archive, std::string(name).c_str(), 0)) {
    char buffer[65536];
    zip_int64_t n = 0;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
  }
  zip_discard(archive);
  return out;
}

Json outside_reader(std::string_view kind, const fs::path& path) {
  const auto result = zorvik::test::run_process(
      {"/usr/bin/python3", (here() / "outside_reader.py").string(), std::string(kind), path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Parsing without exceptions turns bad output into a null Json instead of ending the test run.
  auto parsed = Json::parse(result.out, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string xmllint_errors(std::string_view xml) {
  zorvik::test::ProcessOptions options;
  options.stdin_text = std::string(xml);
  const auto result = zorvik::test::run_process({"/usr/bin/xmllint", "--noout", "-"}, options);
  // The prefix keeps a failure non-empty even when xmllint prints nothing, since empty means
  // accepted.
  return result.exit_code == 0 ? std::string() : "xmllint: " + result.err;
}

}  // namespace zorvik::documents::test
