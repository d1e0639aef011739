// One transcript append of a job whose record is about 2 KiB (the line, the count raised, the
// record encoded and state.json replaced) against the floor of the same file work done plainly:
// the same line appended through open, write and close, then the same state bytes written to a
// new file, flushed, renamed over state.json and the folder flushed, as the state-file helper
// does. A second floor without the two flushes shows what they cost. The runs take turns in
// folders made under /tmp and removed afterwards. Also the read of the last 50 events of a
// transcript of 500, 5,000 and 50,000 events. The report gives medians and 90th percentiles, the ratio of the
// medians and the load average.
// Usage: job_transcript_bench [--runs N]      (default 300)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs/job_store.h"
#include "core/jobs/transcript.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::jobs;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

bool append_plainly(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && ok;
}

bool replace_plainly(const fs::path& folder, const std::string& bytes, bool flush) {
  const fs::path temp = folder / "state.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (flush) ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder / "state.json").c_str()) == 0;
  if (!flush) return ok;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

Action sample_action(int n) {
  return Action{"s" + std::to_string(n % 7),
                "files.read",
                "path=/home/owner/notes/report-" + std::to_string(n) + ".md",
                1200,
                340,
                2,
                "read 4,096 bytes of the report and found the three totals",
                std::nullopt};
}

// A record of about 2 KiB: a long goal and progress beside the default lists.
Job sample_job(const JobStore& store) {
  Job job = job_new(std::string(320, 'g'), JobClassification::multi_step_job, JobOrigin::user_chat);
  job.progress = std::string(150, 'p');
  job.label = "quarterly report";
  auto made = job_store_create(store, job);
  if (!made) {
    std::fprintf(stderr, "create failed: %s\n", made.error().message.c_str());
    std::exit(1);
  }
  return *made;
}

void report(const char* name, const std::vector<double>& us) {
  std::printf("%-34s median %8.1f us, p90 %8.1f us\n", name, percentile(us, 0.5), percentile(us, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(2, std::atoi(argv[i + 1]));

  char pattern[] = "/tmp/job-transcript-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  JobStore store{base / "jobs"};
  Job job = sample_job(store);
  const std::size_t record_bytes = encode_job_pretty(job).size();
  const fs::path plain = base / "plain";
  const fs::path bare = base / "bare";
  fs::create_directories(plain);
  fs::create_directories(bare);

  std::vector<double> append_us;
  std::vector<double> floor_us;
  std::vector<double> unflushed_us;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!append_transcript_event(store, job, sample_action(i))) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
    append_us.push_back(since(start));
    // The same bytes the append wrote, prepared outside the timing.
    TranscriptEvent event{sample_action(i), job.updatedAt, job.transcriptCount - 1};
    const std::string line = *encode_transcript_event(event) + "\n";
    const std::string state = encode_job_pretty(job);
    start = std::chrono::steady_clock::now();
    if (!append_plainly(plain / "transcript.jsonl", line) || !replace_plainly(plain, state, true)) return 1;
    floor_us.push_back(since(start));
    start = std::chrono::steady_clock::now();
    if (!append_plainly(bare / "transcript.jsonl", line) || !replace_plainly(bare, state, false)) return 1;
    unflushed_us.push_back(since(start));
  }

  // The read: the last 50 events of transcripts of 500, 5,000 and 50,000 events; its cost must
  // not follow the history's length.
  struct ReadCase {
    int events;
    std::uintmax_t bytes = 0;
    std::vector<double> us;
  };
  std::vector<ReadCase> read_cases = {{500}, {5000}, {50000}};
  const int reads = std::max(20, runs / 10);
  for (ReadCase& c : read_cases) {
    Job reader = sample_job(store);
    std::string lines;
    for (int n = 1; n < c.events; ++n)
      lines += *encode_transcript_event(TranscriptEvent{sample_action(n), 1'800'000'000, std::uint64_t(n)}) + "\n";
    append_plainly(store.root / reader.id / "transcript.jsonl", lines);
    c.bytes = fs::file_size(store.root / reader.id / "transcript.jsonl");
    for (int i = 0; i < reads; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto events = read_transcript(store, reader.id, 50);
      c.us.push_back(since(start));
      if (!events || events->size() != 50 || events->back().seq != std::uint64_t(c.events - 1)) {
        std::fprintf(stderr, "read gave the wrong events\n");
        return 1;
      }
    }
  }
  fs::remove_all(base);

  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("record bytes: %zu, runs: %d, file system of /tmp\n", record_bytes, runs);
  report("append_transcript_event:", append_us);
  report("floor (append + durable replace):", floor_us);
  report("floor without the two flushes:", unflushed_us);
  std::printf("ratio of medians against the floor: %.2f (target <= 1.3)\n",
              percentile(append_us, 0.5) / percentile(floor_us, 0.5));
  for (const ReadCase& c : read_cases) {
    std::printf("read_transcript, limit 50 of %d events (%ju bytes), %d reads:\n", c.events, c.bytes, reads);
    report("  read_transcript:", c.us);
  }
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
