// The Word document tools against what their work costs at the least, one run each, turn about:
//  - documents.read of a document whose word/document.xml is nearly 8 MiB, against a bare libzip
//    inflate of that part and an expat parse of it with no handlers;
//  - documents.append of one paragraph to a 30 MiB package that is mostly stored images,
//    against a plain contracted write of as many bytes onto the same kind of file;
//  - one replaceAll text edit with 10,000 matches in a nearly 8 MiB document.xml, against two
//    expat parses of that text with no handlers (the edit reads the text before and after).
// The data is made in a folder under /var/tmp and removed. The report gives the medians, their
// ratios and the load average.
// Usage: documents_bench [--runs N]   (default 7)
#include <expat.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_timing.h"

#include "core/documents/package.h"
#include "core/documents/replace.h"
#include "core/documents/tools.h"
#include "core/files/contract.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::bench::median;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct Entry {
  std::string name;
  std::string data;
  bool deflate;
};

std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_keep(target);
  for (const auto& e : entries) {
    zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const auto index = static_cast<zip_uint64_t>(zip_file_add(archive, e.name.c_str(), data, 0));
    zip_set_file_compression(archive, index, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  zip_close(archive);
  zip_source_open(target);
  zip_source_seek(target, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(zip_source_tell(target)), '\0');
  zip_source_seek(target, 0, SEEK_SET);
  zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string document_xml(std::size_t target_bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const std::string paragraph =
      "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">The quick brown fox jumps "
      "over the lazy dog &amp; keeps running through the field.</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>Bold "
      "words.</w:t></w:r></w:p>";
  while (xml.size() + paragraph.size() + 64 < target_bytes) xml += paragraph;
  return xml + "<w:sectPr/></w:body></w:document>";
}

// Nearly `target_bytes` of paragraphs of two runs; `matches` of them hold the word "needle" once.
std::string replace_xml(std::size_t target_bytes, std::size_t matches) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const auto paragraph = [](std::string_view word) {
    return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">The quick brown " +
           std::string(word) +
           " jumps over the lazy dog &amp; keeps running.</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>Bold "
           "words.</w:t></w:r></w:p>";
  };
  const std::string plain = paragraph("fox");
  const std::string marked = paragraph("needle");
  const std::size_t total = (target_bytes - xml.size() - 64) / plain.size();
  for (std::size_t i = 0; i < total; ++i) {
    // The matches spread evenly over the document.
    xml += (i * matches / total != (i + 1) * matches / total) ? marked : plain;
  }
  return xml + "<w:sectPr/></w:body></w:document>";
}

bool bare_parse(const std::string& xml) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
  const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return out;
}

// What reading the part costs at the least: open, inflate, parse without handlers.
bool bare_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) return false;
  zip_stat_t stat;
  zip_stat(archive, "word/document.xml", 0, &stat);
  std::string xml(stat.size, '\0');
  zip_file_t* file = zip_fopen(archive, "word/document.xml", 0);
  const bool read = file && zip_fread(file, xml.data(), xml.size()) == static_cast<zip_int64_t>(xml.size());
  if (file) zip_fclose(file);
  zip_discard(archive);
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
  const bool parsed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return read && parsed;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  std::string pattern = "/var/tmp/documents-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  auto scope = zorvik::files::rollback_scope_ids("bench-tenant", "bench-device", "bench-turn");
  if (!scope) return 1;

  const fs::path large = base / "home" / "large.docx";
  const std::string xml = document_xml(zorvik::documents::kMaxPartBytes - 1024);
  write_file(large, make_zip({{"word/document.xml", xml, true}}));

  const fs::path images = base / "home" / "images.docx";
  std::vector<Entry> entries = {{"word/document.xml", document_xml(20000), true}};
  for (int i = 0; i < 6; ++i)
    entries.push_back({"word/media/image" + std::to_string(i) + ".png", random_bytes(5 << 20, i + 1), false});
  write_file(images, make_zip(entries));
  const fs::path plain = base / "home" / "plain.bin";
  write_file(plain, std::string(1, 'x'));

  // Room for the edit's size estimate (the new text's length times the matches, on top of the
  // whole current text), which is checked before anything is replaced.
  const std::string edited_xml = replace_xml(zorvik::documents::kMaxPartBytes - 65536, 10000);
  const std::vector<zorvik::documents::TextEdit> edits = {{"needle", "pin", true}};

  std::vector<double> tool_read, bare, append, contracted, replace, parses;
  const zorvik::Json blocks = zorvik::Json::array({{{"type", "paragraph"}, {"text", "One more paragraph."}}});
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto read = zorvik::documents::execute_documents_read(large.string(), 0, 40000);
    tool_read.push_back(since(start));
    if (!read) {
      std::fprintf(stderr, "read: %s\n", read.error().message.c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (!bare_read(large)) return 1;
    bare.push_back(since(start));

    start = std::chrono::steady_clock::now();
    auto appended = zorvik::documents::execute_documents_append(*scope, 1h, images.string(), blocks);
    append.push_back(since(start));
    if (!appended) {
      std::fprintf(stderr, "append: %s\n", appended.error().message.c_str());
      return 1;
    }
    const std::string same_size(static_cast<std::size_t>((*appended)["bytes"].get<std::uint64_t>()), 'y');
    start = std::chrono::steady_clock::now();
    auto contract = zorvik::files::mint_rollback_contract(*scope, zorvik::files::RollbackOperation::binary_write,
                                                          {plain.string()}, 1h);
    auto written = contract ? zorvik::files::write_binary_under_contract(*contract, *scope, plain.string(), same_size)
                            : zorvik::Result<zorvik::files::ContractedWriteOutcome>(std::unexpected(contract.error()));
    contracted.push_back(since(start));
    if (!written) {
      std::fprintf(stderr, "contracted write: %s\n", written.error().message.c_str());
      return 1;
    }

    start = std::chrono::steady_clock::now();
    auto edited = zorvik::documents::apply_text_edits(edited_xml, edits);
    replace.push_back(since(start));
    if (!edited || edited->replacements != 10000) {
      std::fprintf(stderr, "replace: %s\n", edited ? "wrong count" : edited.error().message.c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (!bare_parse(edited_xml) || !bare_parse(edited->document_xml)) return 1;
    parses.push_back(since(start));
  }
  std::printf("documents.read, document.xml %zu bytes: %.1f ms; bare inflate and parse: %.1f ms; ratio %.2f\n",
              xml.size(), median(tool_read), median(bare), median(tool_read) / median(bare));
  std::printf("documents.append, package %ju bytes: %.1f ms; plain contracted write: %.1f ms; ratio %.2f\n",
              static_cast<std::uintmax_t>(fs::file_size(images)), median(append), median(contracted),
              median(append) / median(contracted));
  std::printf("replaceAll, 10000 matches, document.xml %zu bytes: %.1f ms; two bare parses: %.1f ms; ratio %.2f\n",
              edited_xml.size(), median(replace), median(parses), median(replace) / median(parses));
  std::printf("runs %d, load average %.2f\n", runs, load_average());
  fs::remove_all(base);
  return 0;
}
