// The document index against bare FTS5, one run. A generated corpus of 10,000 files of about
// 18 KB (ten passages each, 100,000 chunks) of Zipf-distributed words is indexed through index_library_root, and the
// same file texts and passages are inserted into two bare FTS5 tables with the same tokenizer and PRAGMAs, prepared
// statements and one transaction per file. Then 200 queries (rare and common words, phrases) run through search_library
// as the tool runs it and as the same SELECT on one open connection, turn about.
// Usage: archivon_bench [files]   (default 10000; everything lives in a fresh folder under /tmp)
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "core/archivon/file_text.h"
#include "core/archivon/index_db.h"
#include "core/archivon/index_run.h"
#include "core/archivon/library_search.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a machine shared with other work the wall clock of either side
// also counts the time it waited for a processor.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Made-up words drawn by Zipf's law over 50,000 ranks, as words are in real text: a few in every
// file, most in a handful. A word is its rank in letters, so that stemming leaves it whole.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> draw;
  Vocabulary() {
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= 50000; ++rank) {
      std::string word = "q";
      for (std::size_t n = rank; n > 0; n /= 26) word.push_back(static_cast<char>('a' + n % 26));
      words.push_back(word + "x");
      weights.push_back(1.0 / static_cast<double>(rank));
    }
    draw = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
};

// Ten paragraphs of about 1,790 bytes: each becomes one passage. Some words and word pairs of
// the text are kept as queries that find it.
std::string file_text(std::mt19937& random, Vocabulary& vocabulary, std::vector<std::string>& rare,
                      std::vector<std::string>& phrases) {
  std::string text;
  for (int p = 0; p < 10; ++p) {
    std::string paragraph;
    std::size_t previous = 0;
    while (paragraph.size() < 1780) {
      const std::size_t rank = vocabulary.draw(random);
      if (!paragraph.empty()) paragraph += " ";
      paragraph += vocabulary.words[rank];
      if (random() % 4000 == 0) {
        if (rank > 5000) rare.push_back(vocabulary.words[rank]);
        if (previous != 0) phrases.push_back(vocabulary.words[previous] + " " + vocabulary.words[rank]);
      }
      previous = rank;
    }
    text += paragraph + "\n\n";
  }
  return text;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  char pattern[] = "/tmp/archivon-bench-XXXXXX";
  const fs::path work = mkdtemp(pattern);
  const fs::path corpus = work / "corpus";
  const fs::path home = work / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");

  Vocabulary vocabulary;
  std::vector<std::string> rare;
  std::vector<std::string> phrases;
  std::mt19937 random(53);
  std::uint64_t corpus_bytes = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = corpus / ("f" + std::to_string(i / 500));
    fs::create_directories(folder);
    const std::string text = file_text(random, vocabulary, rare, phrases);
    corpus_bytes += text.size();
    std::ofstream(folder / ("doc" + std::to_string(i) + ".txt"), std::ios::binary) << text;
  }

  // The index run.
  const auto indexed_at = Clock::now();
  const double index_cpu_start = cpu_ms();
  auto report = zorvik::archivon::index_library_root(corpus.string(), {});
  const double index_ms = ms_since(indexed_at);
  const double index_cpu = cpu_ms() - index_cpu_start;
  if (!report) {
    std::fprintf(stderr, "index: %s\n", report.error().message.c_str());
    return 1;
  }
  auto db = zorvik::archivon::open_archivon_db(report->db_path);
  auto count = db->prepare("SELECT count(*) FROM chunks");
  (void)count->step();
  const std::int64_t chunks = count->column_int64(0);

  // Bare FTS5: the same texts and passages, cut outside the timed part.
  const fs::path raw_path = work / "raw.sqlite3";
  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(raw_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        raw, "open raw");
  check(sqlite3_exec(raw,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;"
                     "PRAGMA secure_delete = ON;"
                     "CREATE VIRTUAL TABLE raw_files USING fts5(content, display_name, tokenize = 'porter unicode61 "
                     "remove_diacritics 1');"
                     "CREATE VIRTUAL TABLE raw_chunks USING fts5(content, tokenize = 'porter unicode61 "
                     "remove_diacritics 1');",
                     nullptr, nullptr, nullptr),
        raw, "raw schema");
  sqlite3_stmt* insert_file = nullptr;
  sqlite3_stmt* insert_chunk = nullptr;
  check(sqlite3_prepare_v2(raw, "INSERT INTO raw_files (content, display_name) VALUES (?1, ?2)", -1, &insert_file,
                           nullptr),
        raw, "prepare");
  check(sqlite3_prepare_v2(raw, "INSERT INTO raw_chunks (content) VALUES (?1)", -1, &insert_chunk, nullptr), raw,
        "prepare");
  double raw_ms = 0;
  double raw_cpu = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path path = corpus / ("f" + std::to_string(i / 500)) / ("doc" + std::to_string(i) + ".txt");
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto pieces = zorvik::archivon::chunk_text(text);
    const std::string name = path.filename().string();
    const auto started = Clock::now();
    const double cpu_started = cpu_ms();
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
    sqlite3_bind_text(insert_file, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_file, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    check(sqlite3_step(insert_file), raw, "insert file");
    sqlite3_reset(insert_file);
    for (const auto& piece : pieces) {
      sqlite3_bind_text(insert_chunk, 1, piece.content.data(), static_cast<int>(piece.content.size()), SQLITE_STATIC);
      check(sqlite3_step(insert_chunk), raw, "insert chunk");
      sqlite3_reset(insert_chunk);
    }
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
    raw_ms += ms_since(started);
    raw_cpu += cpu_ms() - cpu_started;
  }
  sqlite3_finalize(insert_file);
  sqlite3_finalize(insert_chunk);
  sqlite3_close(raw);

  // 200 queries: rare words, common words (among the 100 most frequent) and phrases of the text,
  // a third of each.
  std::vector<std::string> queries;
  const char* kClasses[] = {"rare word", "common word", "phrase"};
  for (int i = 0; i < 200; ++i) {
    switch (i % 3) {
      case 0:
        queries.push_back(rare[random() % rare.size()]);
        break;
      case 1:
        queries.push_back(vocabulary.words[random() % 100]);
        break;
      default:
        queries.push_back(phrases[random() % phrases.size()]);
        break;
    }
  }
  // The tool's search and the same SELECT on one open connection, turn about query by query (each
  // goes first every other time), so that caches and the machine's load fall on both alike.
  const char* kSameSelect =
      "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, files_fts.rank, "
      "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) FROM files_fts JOIN files ON files.id = "
      "files_fts.rowid WHERE files_fts MATCH ?1 ORDER BY files_fts.rank ASC LIMIT ?2";
  const auto bare_query = [&](const char* sql, const std::string& query, std::size_t& hits) {
    const auto started = Clock::now();
    auto statement = db->prepare(sql);
    (void)statement->bind(1, "\"" + query + "\"");
    (void)statement->bind(2, std::int64_t{20});
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      ++hits;
    }
    return ms_since(started);
  };
  std::vector<double> tool_ms;
  std::vector<double> open_ms;
  std::size_t tool_hits = 0;
  std::size_t open_hits = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto tool_query = [&] {
      const auto started = Clock::now();
      auto result = zorvik::archivon::search_library(queries[q], zorvik::archivon::SearchOptions{.limit = 20});
      tool_ms.push_back(ms_since(started));
      if (!result) {
        std::fprintf(stderr, "search: %s\n", result.error().message.c_str());
        std::exit(1);
      }
      tool_hits += result->hits.size();
    };
    if (q % 2 == 0) tool_query();
    open_ms.push_back(bare_query(kSameSelect, queries[q], open_hits));
    if (q % 2 == 1) tool_query();
  }
  // As first written: every match's snippet made before sorting.
  std::size_t sorted_hits = 0;
  std::vector<double> sorted_ms;
  for (const auto& query : queries)
    sorted_ms.push_back(bare_query(
        "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, bm25(files_fts) AS rank, "
        "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) AS snippet FROM files_fts JOIN files ON files.id = "
        "files_fts.rowid WHERE files_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2",
        query, sorted_hits));
  std::vector<double> opening_ms;
  for (int i = 0; i < 50; ++i) {
    const auto started = Clock::now();
    auto index = zorvik::archivon::open_archivon_index();
    opening_ms.push_back(ms_since(started));
  }

  const double ours_rate = files / (index_ms / 1000);
  const double raw_rate = files / (raw_ms / 1000);
  std::printf("corpus: %d files, %.1f MB, %lld chunks\n", files, static_cast<double>(corpus_bytes) / 1e6,
              static_cast<long long>(chunks));
  std::printf("index_library_root: %.0f ms, %.0f files/s (files_indexed %llu)\n", index_ms, ours_rate,
              static_cast<unsigned long long>(report->files_indexed));
  std::printf("bare FTS5 inserts:  %.0f ms, %.0f files/s\n", raw_ms, raw_rate);
  std::printf("ratio: %.1f %% of the bare rate (CPU time: index %.0f ms, bare %.0f ms, %.1f %%)\n",
              100 * ours_rate / raw_rate, index_cpu, raw_cpu, 100 * raw_cpu / index_cpu);
  std::printf("search_library:                 p50 %.2f ms, p95 %.2f ms, %zu hits\n", percentile(tool_ms, 0.5),
              percentile(tool_ms, 0.95), tool_hits);
  for (int c = 0; c < 3; ++c) {
    std::vector<double> class_ms;
    for (std::size_t q = static_cast<std::size_t>(c); q < tool_ms.size(); q += 3) class_ms.push_back(tool_ms[q]);
    std::printf("  %-12s search_library p50 %.2f ms, p95 %.2f ms\n", kClasses[c], percentile(class_ms, 0.5),
                percentile(class_ms, 0.95));
  }
  std::printf("same SELECT, open connection:    p50 %.2f ms, p95 %.2f ms, %zu hits\n", percentile(open_ms, 0.5),
              percentile(open_ms, 0.95), open_hits);
  std::printf("ratio of the p50s: %.2f (target <= 1.2)\n", percentile(tool_ms, 0.5) / percentile(open_ms, 0.5));
  std::printf("bm25() AS rank, open connection: p50 %.2f ms, p95 %.2f ms, %zu hits\n", percentile(sorted_ms, 0.5),
              percentile(sorted_ms, 0.95), sorted_hits);
  std::printf("opening sequence alone:          p50 %.2f ms, p95 %.2f ms\n", percentile(opening_ms, 0.5),
              percentile(opening_ms, 0.95));
  double load[3] = {-1, -1, -1};
  getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
