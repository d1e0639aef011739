// The strict JSON reader over real undo manifests (the tests' record of a file that existed, with
// its forward overwrite installed, and the record of a new file), against the reader it replaced
// (built on the JSON library's event reader, kept for the tests as the reference), turn about in
// one run; then the whole record read by the manifest's quick path against the strict reader
// and the record's fields from its value, turn about. Prints the median time of one parse of
// each, their ratio and the load average.
// Usage: json_strict_read_bench [--rounds N] [--parses N]  (defaults 31 rounds of 2000 parses)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files/manifest.h"
#include "core/files/manifest_fixture.h"
#include "support/json_strict_reference.h"

#include "base/json.h"

namespace {

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Parse>
double micros_per_parse(const std::string& text, int parses, Parse parse) {
  std::size_t members = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < parses; ++i) {
    auto value = parse(text);
    if (!value) {
      std::fprintf(stderr, "parse: %s\n", value.error().message.c_str());
      std::exit(1);
    }
    members += value->size();
  }
  const double total = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (members == 0) std::exit(1);
  return total / parses;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  int parses = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds") rounds = std::max(3, std::atoi(argv[i + 1]));
    if (arg == "--parses") parses = std::max(1, std::atoi(argv[i + 1]));
  }
  namespace files = zorvik::files;
  const struct {
    const char* name;
    files::RollbackManifest manifest;
  } samples[] = {
      {"existing file, installed", files::test::existing_file_manifest("/home/owner/report.txt", true)},
      {"new file", files::test::new_file_manifest("/home/owner/new.txt")},
  };
  for (const auto& sample : samples) {
    auto text = files::render_rollback_manifest(sample.manifest);
    if (!text) return 1;
    std::vector<double> reader_us;
    std::vector<double> reference_us;
    for (int r = 0; r < rounds; ++r) {
      reader_us.push_back(micros_per_parse(*text, parses, zorvik::parse_json_strict));
      reference_us.push_back(micros_per_parse(*text, parses, zorvik::test::reference_parse_json_strict));
    }
    const double mine = median_of(reader_us);
    const double theirs = median_of(reference_us);
    std::printf("%-26s %5zu bytes: reader median %.2f us a parse; event reader %.2f us; ratio %.3f\n", sample.name,
                text->size(), mine, theirs, mine / theirs);
    std::vector<double> quick_us;
    std::vector<double> strict_us;
    const auto record_of = [](std::string_view bytes) {
      std::size_t targets = 0;
      if (auto quick = files::quick_read_rollback_manifest(bytes)) targets = quick->targets.size();
      return targets;
    };
    const auto strict_record_of = [](std::string_view bytes) {
      std::size_t targets = 0;
      if (auto parsed = files::parse_rollback_manifest(bytes)) {
        if (auto manifest = files::rollback_manifest_from_json(*parsed)) targets = manifest->targets.size();
      }
      return targets;
    };
    for (int r = 0; r < rounds; ++r) {
      for (auto [read, out] : {std::pair{+record_of, &quick_us}, std::pair{+strict_record_of, &strict_us}}) {
        std::size_t targets = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < parses; ++i) targets += read(*text);
        out->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       parses);
        if (targets != static_cast<std::size_t>(parses)) return 1;
      }
    }
    const double quick = median_of(quick_us);
    const double strict = median_of(strict_us);
    std::printf("%-26s %5zu bytes: quick path median %.2f us a record; strict reader and fields %.2f us; ratio %.3f\n",
                sample.name, text->size(), quick, strict, quick / strict);
  }
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
