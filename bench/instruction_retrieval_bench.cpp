// Retrieval before a turn: a store of 2,000 instructions, every one with a stored embedding,
// and one retrieve_instructions call per iteration (alias matching, bm25, cosine over every
// stored embedding of the model, fusion and selection). Argument: the embedding dimension.
// Each dimension gets its own store, with ids and texts of its own, so nothing one size left
// behind in the process can serve another. BM_FirstCallOfAFreshProcess times what a
// command-line run pays: a forked child that opens the store and retrieves once.
// BM_FirstCallAfterAChange times the call that finds the vector file behind the store.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bench_words.h"
#include "core/context/instructions/compiled.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/retrieval.h"
#include "core/context/prompt_facts.h"

namespace {

using namespace zorvik::context;
namespace fs = std::filesystem;

constexpr std::size_t kRecords = 2000;
constexpr const char* kModel = "openai/text-embedding-3-large";

std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

struct BenchStore {
  fs::path folder;
  InstructionRegistry registry;

  explicit BenchStore(std::size_t dim) {
    folder = fs::temp_directory_path() / ("zorvik-retrieval-bench-" + zorvik::random_hex(8));
    fs::create_directories(folder);
    registry.connection = open_instruction_database(folder / "instructions.sqlite3").value();

    std::mt19937 rng(42);
    const std::vector<std::string> words = zorvik::bench::bench_words();
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);

    std::vector<InstructionRecord> records = compiled_instruction_entries();
    while (records.size() < kRecords) {
      InstructionRecord r;
      r.instruction_id =
          "user-skill.bench " + std::to_string(dim) + "-" + std::to_string(records.size()) + ".0123456789ab";
      r.name = "bench-" + std::to_string(dim) + "-" + std::to_string(records.size());
      r.content = "dimension " + std::to_string(dim) + ". ";
      for (int w = 0; w < 150; ++w) r.content += words[pick(rng)] + (w % 12 == 11 ? ".\n" : " ");
      r.content_hash = zorvik::sha256_hex_text(r.content);
      r.version = "user-skill.v1";
      r.aliases = {words[pick(rng)] + " " + words[pick(rng)], words[pick(rng)]};
      r.triggers = {"please " + words[pick(rng)] + " the " + words[pick(rng)]};
      r.provenance.source = "workspace_user_skill";
      r.namespace_ = InstructionNamespace::Behavior;
      r.scope = InstructionScope::Workspace;
      r.trust = InstructionTrust::User;
      records.push_back(std::move(r));
    }
    // Filling speed only: each write is its own transaction, so skip the syncs.
    (void)registry.connection.execute_script("PRAGMA synchronous = OFF;");
    for (const InstructionRecord& r : records) {
      (void)upsert_instruction_record(registry.connection, r, {kModel, random_vector(rng, dim)}).value();
    }
    // A store in use has its log folded back into the database file (SQLite does so when the
    // last connection closes), so measure that state rather than a fresh write-ahead log.
    (void)registry.connection.execute_script("PRAGMA wal_checkpoint(TRUNCATE);");
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.instruction_id < b.instruction_id; });
    registry.records = std::move(records);
  }
  ~BenchStore() {
    registry.connection = {};
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

InstructionRetrievalRequest bench_request(const BenchStore& store, std::size_t dim) {
  std::mt19937 rng(7);
  return InstructionRetrievalRequest{
      .prompt = read_prompt_facts("Please revise this Word document about the invoice meeting and save the "
                                  "revised docx in my Downloads folder",
                                  store.registry.records),
      .allowed_scopes = {InstructionScope::Global, InstructionScope::Workspace, InstructionScope::User},
      .embedding_model = kModel,
      .query_embedding = random_vector(rng, dim),
      .budget_tokens = 900,
      .include_mandatory = true,
      .min_trust = InstructionTrust::User};
}

void BM_RetrieveInstructions(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  BenchStore store(dim);
  const InstructionRetrievalRequest request = bench_request(store, dim);
  // A store in use has its vector file; the first retrieval after a change writes it.
  if (!retrieve_instructions(store.registry, request)) {
    state.SkipWithError("the warm-up retrieval failed");
    return;
  }
  std::size_t selected = 0;
  for (auto _ : state) {
    auto result = retrieve_instructions(store.registry, request);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    selected = result->selected.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["selected"] = static_cast<double>(selected);
}

// A forked child opens its own connection and retrieves once.
bool retrieve_in_child(const BenchStore& store, const InstructionRetrievalRequest& request, rusage& usage) {
  const pid_t pid = fork();
  if (pid == 0) {
    InstructionRegistry registry;
    auto db = open_instruction_database(store.folder / "instructions.sqlite3");
    if (!db) _exit(2);
    registry.connection = std::move(*db);
    registry.records = store.registry.records;
    auto result = retrieve_instructions(registry, request);
    _exit(result && !result->selected.empty() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The parent times fork to exit and reports the child's processor time, which a busy machine
// disturbs less. The parent itself never retrieves: a child then maps the vector file afresh,
// as a new process does, and no thread of the parent's (retrieval scores on the blocking pool)
// exists when it forks. This benchmark is registered first for the same reason.
void BM_FirstCallOfAFreshProcess(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  BenchStore store(dim);
  const InstructionRetrievalRequest request = bench_request(store, dim);
  rusage usage{};
  // A store in use has its vector file; the first retrieval after a change writes it.
  if (!retrieve_in_child(store, request, usage)) {
    state.SkipWithError("the warm-up retrieval failed");
    return;
  }
  double cpu_millis = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!retrieve_in_child(store, request, usage)) {
      state.SkipWithError("the child's retrieval failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      cpu_millis += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    }
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu_millis, benchmark::Counter::kAvgIterations);
}

// The first retrieval after the store changed: it reads every vector out of SQLite and writes
// the vector file again.
void BM_FirstCallAfterAChange(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  BenchStore store(dim);
  const InstructionRetrievalRequest request = bench_request(store, dim);
  for (auto _ : state) {
    state.PauseTiming();
    // Any change to the vectors will do; this one rewrites a single row's copy.
    (void)store.registry.connection.execute_script(
        "UPDATE instruction_vectors SET norm = norm WHERE row_id = (SELECT min(row_id) FROM instruction_vectors);");
    state.ResumeTiming();
    auto result = retrieve_instructions(store.registry, request);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_FirstCallOfAFreshProcess)->Arg(3072)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveInstructions)->Arg(64)->Arg(256)->Arg(3072)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallAfterAChange)->Arg(3072)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
