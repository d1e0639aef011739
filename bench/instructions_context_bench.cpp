// The whole `zorvik-studio --cli-instructions-context` command against a store of 2,000
// instructions, each with a stored embedding of 3,072 dimensions, compared with the same command
// against a store holding only the built-in instructions. Both homes are set up and run once
// untimed first (that run embeds what is missing); then the two commands take turns run for run,
// each embedding its prompt through a loopback proxy, so that a change in the machine's load
// falls on both alike. The report gives each one's median spawn-to-exit and processor time and
// the ratio of the large store to the empty one.
// With --before, an earlier build runs the same two stores (homes of its own, the same files) in
// the same rotation, so that a change is measured before and after in one session.
// Run it inside a private session (the account credential goes to the session's keyring):
//   tests/with-session.sh build/bench/instructions_context_bench [--runs N] [--records N] [--dim N]
//                                                                [--before PATH-TO-AN-EARLIER-BUILD]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_words.h"
#include "core/context/instructions/compiled.h"
#include "core/foundation/local_tool_credentials.h"
#include "process_timing.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zorvik::bench::environment_with_home;
using zorvik::bench::median;
using zorvik::bench::Timing;

// An embedding of `dim` numbers decided by the text alone.
std::string embedding_answer(const std::string& text, std::size_t dim) {
  std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(text)));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::string numbers;
  numbers.reserve(dim * 12);
  char buffer[32];
  for (std::size_t i = 0; i < dim; ++i) {
    const int n = std::snprintf(buffer, sizeof buffer, "%s%.6f", i ? "," : "", static_cast<double>(normal(rng)));
    numbers.append(buffer, static_cast<std::size_t>(n));
  }
  return R"({"object":"list","data":[{"index":0,"embedding":[)" + numbers + "]}]}";
}

// Skill folders that bring the store to `records` instructions, each of about 150 words.
void write_skills(const fs::path& home, std::size_t skills) {
  std::mt19937 rng(42);
  const std::vector<std::string> words = zorvik::bench::bench_words();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  const fs::path root = home / ".zorvik-studio" / "skills";
  for (std::size_t s = 0; s < skills; ++s) {
    const fs::path folder = root / ("bench-skill-" + std::to_string(s));
    fs::create_directories(folder);
    std::string content = "# Bench skill " + std::to_string(s) + "\n\n";
    for (int w = 0; w < 150; ++w) content += words[pick(rng)] + (w % 12 == 11 ? ".\n" : " ");
    std::ofstream(folder / "SKILL.md") << content;
  }
}

struct Store {
  std::string label;
  std::string bin;
  fs::path home;
  std::vector<double> millis;
  std::vector<double> cpu_millis;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::size_t records = 2000;
  std::size_t dim = 3072;
  std::string bin = ZORVIK_BIN;
  std::string before;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--records")
      records = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (flag == "--dim")
      dim = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (flag == "--bin")
      bin = argv[i + 1];
    else if (flag == "--before")
      before = argv[i + 1];
  }
  if (std::getenv("ZORVIK_TEST_SESSION_DIR") == nullptr) {
    std::fprintf(stderr, "instructions_context_bench: run it inside tests/with-session.sh\n");
    return 2;
  }
  using zorvik::test::LoopbackTlsServer;
  using zorvik::test::ServerExchange;
  LoopbackTlsServer proxy([dim](ServerExchange& ex) {
    const zorvik::Json request = zorvik::Json::parse(ex.request().body, nullptr, false);
    const std::string input = request.is_object() ? request.value("input", "") : "";
    ex.send_whole(200, "application/json", embedding_answer(input, dim));
  });
  zorvik::test::TrustedCa trust(proxy.ca_pem());
  zorvik::test::ScopedEnv address("ZORVIK_MODEL_PROXY_URL", proxy.url("/v1"));
  if (!zorvik::foundation::save_account_credential("tenant-bench", "tenant-token-0123456789")) {
    std::fprintf(stderr, "instructions_context_bench: could not store the account credential\n");
    return 1;
  }

  zorvik::test::TempDir empty_home;
  zorvik::test::TempDir large_home;
  zorvik::test::TempDir empty_home_before;
  zorvik::test::TempDir large_home_before;
  const std::size_t built_in = zorvik::context::compiled_instruction_entries().size();
  const std::string large_label = std::to_string(records) + " instructions, dim " + std::to_string(dim);
  write_skills(large_home.path(), records > built_in ? records - built_in : 0);
  std::vector<Store> stores = {{"built-in instructions only", bin, empty_home.path(), {}, {}},
                               {large_label, bin, large_home.path(), {}, {}}};
  if (!before.empty()) {
    write_skills(large_home_before.path(), records > built_in ? records - built_in : 0);
    stores.push_back({"built-in only (before)", before, empty_home_before.path(), {}, {}});
    stores.push_back({large_label + " (before)", before, large_home_before.path(), {}, {}});
  }
  const auto command = [](const Store& s) {
    return std::vector<std::string>{s.bin, "--cli-instructions-context",
                                    "Please revise the quarterly summary and keep it short"};
  };
  // The untimed first run of each embeds every instruction, one request each.
  for (auto& s : stores) {
    if (zorvik::bench::time_run(command(s), environment_with_home(s.home)).millis < 0) {
      std::fprintf(stderr, "instructions_context_bench: the first run for %s failed\n", s.label.c_str());
      return 1;
    }
  }
  const std::size_t requests_before = proxy.requests().size();
  const double load_before = zorvik::bench::load_average();
  for (int round = 0; round < runs; ++round) {
    for (auto& s : stores) {
      const Timing t = zorvik::bench::time_run(command(s), environment_with_home(s.home));
      if (t.millis < 0) {
        std::fprintf(stderr, "instructions_context_bench: %s failed in round %d\n", s.label.c_str(), round + 1);
        return 1;
      }
      s.millis.push_back(t.millis);
      s.cpu_millis.push_back(t.cpu_millis);
    }
  }
  // Each timed run embeds its prompt and nothing else, so the stored vectors were ranked.
  const std::size_t requests = proxy.requests().size() - requests_before;
  if (requests != stores.size() * static_cast<std::size_t>(runs)) {
    std::fprintf(stderr, "instructions_context_bench: expected one embedding request per run, saw %zu in %d runs\n",
                 requests, runs * static_cast<int>(stores.size()));
    return 1;
  }
  std::printf("--cli-instructions-context, %d runs each, taking turns; medians\n", runs);
  std::printf("  load average (1 min) %.2f at the start of the timed runs, %.2f at their end\n", load_before,
              zorvik::bench::load_average());
  std::printf("  %-40s %14s %16s\n", "", "spawn to exit", "processor time");
  for (const auto& s : stores) {
    std::printf("  %-40s %11.2f ms %13.2f ms\n", s.label.c_str(), median(s.millis), median(s.cpu_millis));
  }
  for (std::size_t i = 0; i + 1 < stores.size(); i += 2) {
    std::printf("  ratio large / built-in only%s: %.2fx spawn to exit, %.2fx processor time\n",
                i == 0 ? "" : " (before)", median(stores[i + 1].millis) / median(stores[i].millis),
                median(stores[i + 1].cpu_millis) / median(stores[i].cpu_millis));
  }
  return 0;
}
