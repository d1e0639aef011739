// The read-only file tools against the programs that do the same work, in one run on data made in
// /tmp and removed afterwards:
// - files.search over a generated tree of about 20,000 text files against `grep -rnF`
//   (case-sensitive) and `grep -rniF` (case-insensitive);
// - files.read of the last line of a 500 MB text file against `wc -l`, with the peak resident
//   memory of each (both run in a process of their own);
// - files.list of 500 entries, classifying each entry with the protected locations worked out
//   once per call (as the tool does) against working them out again for every entry.
// Each pair takes turns run for run; the report gives medians of the wall-clock and processor
// times (user and system), the ratios and the load average.
// Usage: files_tools_bench [--runs N] [--big-mb MB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/files/tools.h"
#include "core/files/walk.h"
#include "core/foundation/path_rules.h"
#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using zorvik::bench::median;

constexpr const char* kNeedle = "Zqxnee";  // case differs from most hits below

struct Run {
  double millis = -1;      // wall clock
  double cpu_millis = -1;  // user and system time, which a busy machine disturbs less
  long max_rss_kb = 0;
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double cpu_of(const rusage& usage) {
  return zorvik::bench::to_millis(usage.ru_utime) + zorvik::bench::to_millis(usage.ru_stime);
}

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_of(usage);
}

// Runs `argv`, output discarded; -1 when it did not exit with one of `ok_codes`.
Run spawn_run(std::vector<std::string> argv, std::vector<int> ok_codes = {0}) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  Run run;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) == 0 &&
      wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
      std::find(ok_codes.begin(), ok_codes.end(), WEXITSTATUS(status)) != ok_codes.end()) {
    run = {since(start), cpu_of(usage), usage.ru_maxrss};
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Runs `body` in a child process of its own: its time and its peak resident memory.
Run forked_run(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {since(start), cpu_of(usage), usage.ru_maxrss};
}

Run timed(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = own_cpu();
  if (!body()) return {};
  return {since(start), own_cpu() - cpu, 0};
}

std::string words_line(std::mt19937& random) {
  static const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                                 "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
  std::string line;
  const int count = 6 + static_cast<int>(random() % 8);
  for (int i = 0; i < count; ++i) line += words[random() % words.size()] + (i + 1 < count ? " " : "");
  return line;
}

// 100 folders of 200 files of about 2 KB; 200 files hold the needle in a case of their own.
void make_tree(const fs::path& root) {
  std::mt19937 random(45);
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 200; ++f) {
      std::string text;
      for (int line = 0; line < 30; ++line) text += words_line(random) + "\n";
      if (f == d % 200) text += std::string("here ") + (d % 2 == 0 ? "zqxnee" : kNeedle) + "dle\n";
      if ((d * 200 + f) % 100 == 7) text += std::string("and ") + kNeedle + "dle again\n";
      std::ofstream(folder / ("f" + std::to_string(f) + ".txt"), std::ios::binary) << text;
    }
  }
}

// Lines of about 80 bytes to `megabytes` MB; the count of lines.
std::uint64_t make_big_file(const fs::path& file, std::uint64_t megabytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937 random(7);
  std::string block;
  std::uint64_t lines = 0;
  std::uint64_t written = 0;
  const std::uint64_t target = megabytes * 1000 * 1000;
  while (written < target) {
    block.clear();
    while (block.size() < (1u << 20)) {
      block += words_line(random) + " " + std::to_string(lines) + "\n";
      ++lines;
    }
    out << block;
    written += block.size();
  }
  return lines;
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(const Run& run) {
    wall.push_back(run.millis);
    cpu.push_back(run.cpu_millis);
  }
};

void report(const char* label, const Series& ours, const Series& theirs, const char* baseline) {
  const double a = median(ours.wall);
  const double b = median(theirs.wall);
  const double c = median(ours.cpu);
  const double d = median(theirs.cpu);
  std::printf("%-40s wall %8.1f ms vs %-11s %8.1f ms  ratio %5.2fx | cpu %8.1f vs %8.1f ms  ratio %5.2fx\n", label, a,
              baseline, b, b > 0 ? a / b : 0.0, c, d, d > 0 ? c / d : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::uint64_t big_mb = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--big-mb")
      big_mb = std::max(1, std::atoi(argv[i + 1]));
  }
  char pattern[] = "/tmp/zorvik-files-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path base(pattern);
  const fs::path home = base / "home";
  const fs::path tree = base / "tree";
  const fs::path big = base / "big.txt";
  const fs::path listed = base / "listed";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("CFFIXED_USER_HOME");

  std::printf("making the data under %s ...\n", base.c_str());
  make_tree(tree);
  const std::uint64_t big_lines = make_big_file(big, big_mb);
  fs::create_directories(listed);
  for (int i = 0; i < 500; ++i) std::ofstream(listed / ("e" + std::to_string(i)), std::ios::binary) << "x";

  bool ok = true;
  auto search = [&](bool case_sensitive) {
    zorvik::files::FilesSearchArgs args;
    args.query = kNeedle;
    args.path = tree.string();
    args.case_sensitive = case_sensitive;
    args.max_results = 500;
    auto r = zorvik::files::execute_files_search(args);
    if (!r) std::fprintf(stderr, "files.search: %s\n", r.error().message.c_str());
    if (r && (*r)["truncated"] == true) std::fprintf(stderr, "files.search: more matches than the limit\n");
    return r.has_value();
  };
  auto read_last = [&] {
    auto r = zorvik::files::execute_files_read(big.string(), big_lines, std::nullopt);
    if (!r) std::fprintf(stderr, "files.read: %s\n", r.error().message.c_str());
    return r && (*r)["lines"] == 1 && (*r)["totalLines"] == big_lines;
  };
  auto list_once = [&] { return zorvik::files::execute_files_list(listed.string(), 1).has_value(); };
  // The same walk with the locations worked out again for every entry.
  auto list_each = [&] {
    std::size_t kept = 0;
    auto walked = zorvik::files::walk_folder(listed, 1, [&](const zorvik::files::WalkedEntry& entry) {
      if (zorvik::foundation::classify_sensitive_components(entry.path)) return zorvik::files::WalkStep::skip_contents;
      ++kept;
      return zorvik::files::WalkStep::go_on;
    });
    return walked.has_value() && kept == 500;
  };

  // One untimed round: everything is in the page cache for the timed runs.
  ok = search(true) && read_last() && list_once() && list_each() &&
       spawn_run({"/usr/bin/grep", "-rnF", kNeedle, tree.string()}).millis >= 0 &&
       spawn_run({"/usr/bin/wc", "-l", big.string()}).millis >= 0;

  Series search_cs, grep_cs, search_ci, grep_ci, read_ms, wc_ms, list_once_ms, list_each_ms;
  long read_rss = 0;
  long wc_rss = 0;
  for (int i = 0; ok && i < runs; ++i) {
    Run a = timed([&] { return search(true); });
    Run b = spawn_run({"/usr/bin/grep", "-rnF", kNeedle, tree.string()});
    Run c = timed([&] { return search(false); });
    Run d = spawn_run({"/usr/bin/grep", "-rniF", kNeedle, tree.string()});
    Run e = forked_run(read_last);
    Run f = spawn_run({"/usr/bin/wc", "-l", big.string()});
    Run g = timed(list_once);
    Run h = timed(list_each);
    for (const Run& r : {a, b, c, d, e, f, g, h}) ok = ok && r.millis >= 0;
    search_cs.add(a);
    grep_cs.add(b);
    search_ci.add(c);
    grep_ci.add(d);
    read_ms.add(e);
    wc_ms.add(f);
    list_once_ms.add(g);
    list_each_ms.add(h);
    read_rss = std::max(read_rss, e.max_rss_kb);
    wc_rss = std::max(wc_rss, f.max_rss_kb);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  if (ok) {
    std::printf("%d runs; load average %.2f %.2f %.2f; %ld processors\n", runs, load[0], load[1], load[2],
                sysconf(_SC_NPROCESSORS_ONLN));
    report("files.search, 20,000 files, case-sensitive", search_cs, grep_cs, "grep -rnF");
    report("files.search, case-insensitive", search_ci, grep_ci, "grep -rniF");
    char label[96];
    std::snprintf(label, sizeof label, "files.read last line of %llu MB", static_cast<unsigned long long>(big_mb));
    report(label, read_ms, wc_ms, "wc -l");
    std::printf("%-40s peak resident memory %ld KB, wc -l %ld KB\n", "", read_rss, wc_rss);
    report("files.list 500 entries, locations once", list_once_ms, list_each_ms, "each entry");
  } else {
    std::fprintf(stderr, "a run failed\n");
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return ok ? 0 : 1;
}
