// Retrieval before a turn: a store of 2,000 instructions, every one with a stored embedding,
// and one retrieve_instructions call per iteration (alias matching, bm25, cosine over every
// stored embedding of the model, fusion and selection). Argument: the embedding dimension.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/context/compiled_instructions.h"
#include "core/context/instruction_index.h"
#include "core/context/instruction_retrieval.h"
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
    std::vector<std::string> words;
    for (int i = 0; i < 600; ++i) words.push_back("word" + std::to_string(i * 7919 % 10007));
    for (const char* w : {"document", "folder", "image", "report", "calendar", "invoice", "meeting", "browser"}) {
      words.push_back(w);
    }
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);

    std::vector<InstructionRecord> records = compiled_instruction_entries();
    while (records.size() < kRecords) {
      InstructionRecord r;
      r.instruction_id = "user-skill.bench " + std::to_string(records.size()) + ".0123456789ab";
      r.name = "bench-" + std::to_string(records.size());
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

void BM_RetrieveInstructions(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  BenchStore store(dim);
  std::mt19937 rng(7);
  InstructionRetrievalRequest request{
      .prompt = read_prompt_facts("Please revise this Word document about the invoice meeting and save the "
                                  "revised docx in my Downloads folder",
                                  store.registry.records),
      .allowed_scopes = {InstructionScope::Global, InstructionScope::Workspace, InstructionScope::User},
      .embedding_model = kModel,
      .query_embedding = random_vector(rng, dim),
      .budget_tokens = 900,
      .include_mandatory = true,
      .min_trust = InstructionTrust::User};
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

BENCHMARK(BM_RetrieveInstructions)->Arg(64)->Arg(256)->Arg(3072)->Unit(benchmark::kMillisecond);

}  // namespace
