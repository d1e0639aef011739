// The daily history snapshot of a chat store (50 KB a chat) against gathering the store alone
// (`collect_all_chats`, the floor any snapshot pays). Each snapshot run replaces the day's file:
// before it, outside the timing, the day's file is set back to a copy that lacks one chat, so that
// the run reads and parses it, gathers the store, encodes it and writes it through its temporary
// sibling. The two take turns; the report gives medians and 90th percentiles, the ratio of the
// medians and the load average. The store is made under a home folder in /tmp and removed
// afterwards; the snapshot's "[chats-history]" lines go to standard error.
// Without --chats it runs a store of 40 chats and one of 1,000 (about 50 MB), and gives the growth
// of both timings from the one to the other.
// Usage: chats_history_bench [--runs N] [--chats N]      (defaults 15, and 40 then 1,000)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/chats/chat_store.h"
#include "core/chats/history.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::chats;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(const char* name, const std::vector<double>& ms) {
  std::printf("%-36s median %8.1f ms, p90 %8.1f ms\n", name, percentile(ms, 0.5), percentile(ms, 0.9));
}

// About 50 KB: 40 messages of prose, every tenth an answer with receipts.
Chat sample_chat(int n, const std::optional<std::string>& project) {
  Chat chat{"chat" + std::to_string(n),
            "Chat number " + std::to_string(n),
            project,
            "2026-01-02T03:04:05Z",
            "2026-01-02T03:04:05Z",
            {}};
  const std::string prose(1100, 'w');
  for (int m = 0; m < 40; ++m) {
    ChatMessage message{
        m % 2 ? "assistant" : "user", prose + " " + std::to_string(m), "2026-01-02T03:04:05.678Z", {}, {}, {}, {}};
    if (m % 10 == 9) {
      message.terminalState = "completed";
      message.receipts = zorvik::Json::array({{{"tool", "files.read"}, {"bytes", 4096}, {"ms", 12.5}}});
    }
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

struct SizeFigures {
  double snapshot_ms = 0;
  double gather_ms = 0;
};

// One store of `chats` chats: the snapshot and the gathering turn about, `runs` times each.
std::optional<SizeFigures> run_size(int chats, int runs) {
  char pattern[] = "/tmp/chats-history-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  auto loose = chats_dir();
  auto projects = projects_dir();
  if (!loose || !projects) return std::nullopt;
  for (int n = 0; n < chats; ++n) {
    // A quarter of the chats in four projects.
    const bool in_project = n % 4 == 0;
    const std::string project = "project" + std::to_string(n % 16 / 4);
    const fs::path target = in_project ? *projects / project / "chats" / ("chat" + std::to_string(n) + ".json")
                                       : *loose / ("chat" + std::to_string(n) + ".json");
    if (!write_chat_file(target, sample_chat(n, in_project ? std::optional(project) : std::nullopt)))
      return std::nullopt;
  }
  auto all = collect_all_chats();
  if (!all || all->chats.size() != static_cast<std::size_t>(chats)) return std::nullopt;
  std::uintmax_t store_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home / ".zorvik-studio"))
    if (entry.is_regular_file()) store_bytes += entry.file_size();

  // The day's earlier copy: the store without its last chat.
  const std::int64_t now = static_cast<std::int64_t>(zorvik::unix_now_secs());
  HistorySnapshot earlier{"2026-01-01T00:00:00Z", "0.0.0", all->chats, {}};
  earlier.chats.pop_back();
  const std::string earlier_bytes = zorvik::json_text(history_snapshot_to_json(earlier), zorvik::JsonStyle::pretty);
  auto history = history_dir();
  if (!history) return std::nullopt;
  const fs::path day = *history / (snapshot_date(now) + ".json");

  std::vector<double> snapshot_ms;
  std::vector<double> gather_ms;
  for (int i = 0; i < runs; ++i) {
    FILE* file = std::fopen(day.c_str(), "wb");
    if (file == nullptr || std::fwrite(earlier_bytes.data(), 1, earlier_bytes.size(), file) != earlier_bytes.size())
      return std::nullopt;
    std::fclose(file);
    auto start = std::chrono::steady_clock::now();
    write_history_snapshot_at(now);
    snapshot_ms.push_back(since(start));
    if (fs::file_size(day) <= earlier_bytes.size()) {
      std::fprintf(stderr, "the snapshot did not replace the day's file\n");
      return std::nullopt;
    }
    start = std::chrono::steady_clock::now();
    auto gathered = collect_all_chats();
    gather_ms.push_back(since(start));
    if (!gathered || gathered->chats.size() != static_cast<std::size_t>(chats)) return std::nullopt;
  }
  const std::uintmax_t snapshot_bytes = fs::file_size(day);
  fs::remove_all(home);

  std::printf("store: %d chats, %ju bytes; snapshot file %ju bytes; runs: %d, file system of /tmp\n", chats,
              store_bytes, snapshot_bytes, runs);
  report("write_history_snapshot (replacing):", snapshot_ms);
  report("collect_all_chats alone:", gather_ms);
  const SizeFigures figures{percentile(snapshot_ms, 0.5), percentile(gather_ms, 0.5)};
  std::printf("ratio of medians: %.2f (target <= 4)\n", figures.snapshot_ms / figures.gather_ms);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::vector<int> sizes{40, 1'000};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(2, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--chats") sizes = {std::max(2, std::atoi(argv[i + 1]))};
  }
  std::vector<SizeFigures> figures;
  for (const int chats : sizes) {
    auto one = run_size(chats, runs);
    if (!one) return 1;
    figures.push_back(*one);
  }
  if (figures.size() == 2)
    std::printf("growth from %d to %d chats (%.0fx the chats): snapshot %.2fx, gathering %.2fx\n", sizes[0], sizes[1],
                static_cast<double>(sizes[1]) / sizes[0], figures[1].snapshot_ms / figures[0].snapshot_ms,
                figures[1].gather_ms / figures[0].gather_ms);
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
