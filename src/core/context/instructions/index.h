// The SQLite side of the instruction store: `instructions.sqlite3` with its schema, and the write of
// one record with its full-text row and embedding. Used by the registry, embedding backfill, context report.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sqlite.h"
#include "core/context/instructions/records.h"

namespace zorvik::context {

inline constexpr std::string_view kInstructionDatabaseFile = "instructions.sqlite3";

// Opens (creating when missing) the database read-write with a 5000 ms busy timeout and runs
// the schema: WAL journal, `instruction_records`, its scope and trust index, and the FTS5
// table `instruction_fts`.
Result<sqlite::Database> open_instruction_database(const std::filesystem::path& file);

struct InstructionEmbedding {
  std::optional<std::string> model;
  std::optional<std::vector<float>> vector;
};

// "[a,b,...]": each float in its shortest form that reads back to the same value; a
// non-finite value as null.
std::string embedding_json_text(const std::vector<float>& vector);

// The compact provenance object, members in declared order, absent values as null. Fails with
// Io "path contains invalid UTF-8 characters" when the source path is not UTF-8.
Result<std::string> provenance_json_text(const InstructionProvenance& provenance);

// Brings the record's row and full-text row up to date in one transaction. False, writing
// nothing, when the stored row has the same content hash and either no model is given or the
// stored model equals it. A write without an embedding clears the stored one.
// The float32 copy of an embedding, beside its text form: written in the same transaction as
// the text, keyed by row, model and content hash, and removed by triggers whenever any writer
// changes the row's text form, content or model, so it is never older than the text. The text
// stays the record; a row without a current copy is read from the text. The norm is stored once.
// Writes nothing for an empty vector or one holding a non-finite value.
Result<void> write_embedding_vector(sqlite::Database& db, std::int64_t row_id, std::string_view model,
                                    std::string_view content_hash, std::span<const float> vector);

// The dot product of `query` with a stored copy of query.size() floats in this machine's order.
float embedding_dot(std::span<const float> query, std::span<const std::byte> stored);

Result<bool> upsert_instruction_record(sqlite::Database& db, const InstructionEntry& entry,
                                       const InstructionEmbedding& embedding);

// What an open read from one skill file and its base marker, kept with the stamps both files
// showed (platform::FileStamp in text form) so that a later open takes it from here as long as
// both still show the same stamps, instead of reading and hashing the files again.
struct KeptSkillFile {
  std::string stamp;
  std::optional<std::string> marker_stamp;  // none: the marker could not be opened
  std::string content;
  std::string content_hash;
  std::optional<std::string> base_content_hash;
  std::optional<std::string> base_version;
};
// By the skill file's path.
using KeptSkillFiles = std::unordered_map<std::string, KeptSkillFile>;

Result<KeptSkillFiles> read_kept_skill_files(const sqlite::Database& db);

// What an open that read the skill folders leaves for the next one, in one transaction (one sync
// at most, and no write at all when nothing differs from what is stored): every record brought up
// to date without an embedding (nothing written when any write fails), `fresh` kept over the files of the same paths
// and `gone` forgotten, and the records themselves with the digest of the inputs they were made from (none: the next
// open reads the folders again). Returns how many record rows were written.
struct RegistrySave {
  const std::vector<InstructionEntry>& records;
  const KeptSkillFiles& fresh;
  const std::vector<std::string>& gone;
  std::optional<std::string> inputs;
};
Result<std::size_t> save_instruction_registry(sqlite::Database& db, const RegistrySave& save);

// The records the last save left, when it was made from the inputs of digest `inputs` and no
// write has changed a stored record's text, name, kind or provenance since. None otherwise, and
// when the stored bytes cannot be read back; the query only reads.
Result<std::optional<std::vector<InstructionRecord>>> saved_registry_records(const sqlite::Database& db,
                                                                             std::string_view inputs);

}  // namespace zorvik::context
