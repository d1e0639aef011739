// Checking a downloaded 64 MiB release as the updater does (the manifest's signature with the
// built-in key, then the file's SHA-256 against the manifest) beside the signing tool's own
// `minisign -V` of the manifest followed by `sha256sum` of the same file, turn about in one run.
// Both sides read the file from disk. Medians of seven runs of wall time, their ratio and the load
// average. Target: at most 1.2 times the baseline. Run: build/bench/update_verify_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/updates/minisign.h"
#include "process_timing.h"

namespace {

using namespace zorvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr std::size_t kBytes = 64u << 20;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("update_verify_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "zorvik-studio", manifest = dir / "manifest.json", pub = dir / "k.pub";
  {
    std::vector<std::uint8_t> bytes(kBytes);
    random_bytes(bytes);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string digest = hex_lower(sha256(slurp(file)));
  std::ofstream(manifest) << R"({"version":"9.9.9","target":"linux-x86_64","files":[{"name":"zorvik-studio","sha256":")"
                          << digest << R"("}]})";
  if (!run("/usr/bin/minisign -G -W -p " + pub.string() + " -s " + (dir / "k.sec").string() + " >/dev/null") ||
      !run("/usr/bin/minisign -S -s " + (dir / "k.sec").string() + " -m " + manifest.string() + " >/dev/null")) {
    std::fprintf(stderr, "minisign is missing (scripts/install-deps.sh)\n");
    return 1;
  }
  const auto key = updates::read_built_in_key(base64::encode(slurp(pub), base64::Form::standard)).value();

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const std::string text = slurp(manifest);
    const bool signed_ok =
        updates::verify_signature(key, text, slurp(fs::path(manifest.string() + ".minisig"))).has_value();
    const bool digest_ok = hex_lower(sha256(slurp(file))) == digest;
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!signed_ok || !digest_ok) {
      std::fprintf(stderr, "our check failed\n");
      return 1;
    }
    const auto verify = bench::time_run({"/usr/bin/minisign", "-V", "-q", "-p", pub.string(), "-m", manifest.string()},
                                        {"PATH=/usr/bin:/bin"});
    const auto sum = bench::time_run({"/usr/bin/sha256sum", file.string()}, {"PATH=/usr/bin:/bin"});
    if (verify.millis < 0 || sum.millis < 0) {
      std::fprintf(stderr, "the baseline failed\n");
      return 1;
    }
    theirs.push_back(verify.millis + sum.millis);
  }
  fs::remove_all(dir);
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf(
      "update_verify_bench: 64 MiB release, ours %.1f ms, minisign -V + sha256sum %.1f ms, ratio %.2f "
      "(target <= 1.2), load %.1f\n",
      a, b, a / b, bench::load_average());
  return 0;
}
