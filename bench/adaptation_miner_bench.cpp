// One skill-miner pass over a turn log of 30,000 fingerprints in two shapes, 50 recurring clusters
// and no two fingerprints alike, each side by side with reading and parsing the same log alone
// (the floor every pass pays). The pass runs with sharing off, so it installs the derived skill
// but sends nothing; what a round leaves is removed before the next. Run:
// build/bench/adaptation_miner_bench [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "core/adaptation/sharing_settings.h"
#include "core/adaptation/skill_miner.h"
#include "core/adaptation/turn_observer.h"
#include "platform/owner_only_files.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;
using namespace zorvik::adaptation;

constexpr int kFingerprints = 30'000;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A word of letters only, one for each number.
std::string word(std::uint64_t n) {
  std::string out = "w";
  do {
    out.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return out;
}

std::string log_line(int index, const std::vector<std::string>& tokens, bool success) {
  OrderedJson line = OrderedJson::object();
  line["ts"] = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z", 1 + index % 12, 1 + index % 28, index % 24, index % 60);
  line["tokens"] = tokens;
  line["replySize"] = "short";
  line["durationBucket"] = "fast";
  line["success"] = success;
  return json_text(line) + "\n";
}

// 50 clusters of four seed words; each fingerprint keeps three of its cluster's words and adds
// one of its own, so it joins at 0.6.
std::string recurring_log() {
  std::string text;
  for (int i = 0; i < kFingerprints; ++i) {
    const int cluster = i % 50;
    std::vector<std::string> tokens;
    for (int w = 0; w < 4; ++w)
      if (w != i % 4) tokens.push_back(word(static_cast<std::uint64_t>(cluster * 4 + w)));
    tokens.push_back(word(1'000 + static_cast<std::uint64_t>(i % 997)));
    text += log_line(i, tokens, i % 3 != 0);
  }
  return text;
}

// Every fingerprint four words drawn from 20,000, never the same set twice.
std::string distinct_log() {
  std::string text;
  std::uint64_t state = 88'172'645'463'325'252ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < kFingerprints; ++i) {
    std::vector<std::string> tokens{word(static_cast<std::uint64_t>(i))};  // one word of its own
    for (int w = 0; w < 3; ++w) tokens.push_back(word(next() % 20'000));
    text += log_line(i, tokens, true);
  }
  return text;
}

void reset_round(const fs::path& data) {
  std::error_code ignored;
  fs::remove(data / "adaptation" / "seen-fingerprints.jsonl", ignored);
  fs::remove(data / "adaptation" / "miner-state.json", ignored);
  for (const auto& entry : fs::directory_iterator(data / "skills", ignored))
    if (entry.is_directory()) fs::remove_all(entry.path(), ignored);
}

std::size_t parse_alone(const fs::path& log) {
  auto text = platform::read_whole_file(log);
  if (!text) std::exit(1);
  return parse_turn_log(*text).size();
}

void measure(const char* shape, const std::string& text, const fs::path& data, int rounds) {
  const fs::path log = data / "adaptation" / "turn-log.jsonl";
  std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
  const MinerOptions options{std::chrono::milliseconds(0), [] { return std::string("2026-12-31T00:00:00Z"); }};
  std::size_t sink = 0;
  double pass_ms = 0;
  double parse_ms = 0;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
    reset_round(data);
    auto start = std::chrono::steady_clock::now();
    if (auto pass = run_miner_pass(options); !pass) {
      std::fprintf(stderr, "pass failed: %s\n", pass.error().message.c_str());
      std::exit(1);
    }
    const double pass_round = ms_since(start);
    start = std::chrono::steady_clock::now();
    sink += parse_alone(log);
    const double parse_round = ms_since(start);
    if (round >= 0) {
      pass_ms += pass_round;
      parse_ms += parse_round;
    }
  }
  pass_ms /= rounds;
  parse_ms /= rounds;
  std::printf("  %-22s pass %8.2f ms  read+parse %8.2f ms  ratio %5.2fx  (%zu parsed)\n", shape, pass_ms, parse_ms,
              pass_ms / parse_ms, sink / static_cast<std::size_t>(rounds + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path home = fs::temp_directory_path() / fmt::format("zorvik-miner-bench-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("ZORVIK_WEB_API_URL");
  const fs::path data = home / ".zorvik-studio";
  fs::create_directories(data / "adaptation");
  if (!update_skills_settings([](SkillSettings& settings) { settings.shareEnabled = false; })) return 1;

  std::printf("one miner pass against reading and parsing the same turn log, %d fingerprints, %d rounds\n",
              kFingerprints, rounds);
  // The pass's own lines (the install) go to standard error; the figures to standard output.
  measure("50 recurring clusters", recurring_log(), data, rounds);
  measure("no two alike", distinct_log(), data, rounds);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(home);
  return 0;
}
