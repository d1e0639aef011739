/*
 * Builds, names, serialises and checks the instruction records that the rest of the store passes
 * around. The byte writer and reader form a pair: records go out as a count followed by their
 * members in a fixed order, and come back only if every value is in range and nothing is left
 * over. Separate helpers read the marker beside an installed skill and compare a hash with the
 * built-in document, reporting absence as an empty optional or false and not as an error.
 */
#include "core/context/instructions/records.h"

#include "base/crypto.h"
#include "base/framing.h"
#include "base/json.h"
#include "platform/folder_read.h"

namespace zorvik::context {

Error index_io_error(std::string_view text) {
  return tool_error_with_message("index_io", "instruction index I/O failed: " + std::string(text));
}

// Only the message of the database error is carried over; its own code is replaced by
// "index_database".
Error index_database_error(const Error& database) {
  return tool_error_with_message("index_database", "instruction index database failed: " + database.message);
}

// The returned view points at a string literal, so it stays valid. Behavior leaves the switch and
// shares the final return with any value outside the enumeration.
std::string_view namespace_display(InstructionNamespace ns) {
  switch (ns) {
    case InstructionNamespace::Policy:
      return "Policy";
    case InstructionNamespace::Capability:
      return "Capability";
    case InstructionNamespace::Behavior:
      break;
  }
  return "Behavior";
}

std::string namespace_word(InstructionNamespace ns) {
  switch (ns) {
    case InstructionNamespace::Policy:
      return "policy";
    case InstructionNamespace::Capability:
      return "capability";
    case InstructionNamespace::Behavior:
      break;
  }
  return "behavior";
}

// parse_scope_word reads these words back, so the two must change together; "global" returns
// through its fallback, so a renamed scope word would silently read as Global.
std::string_view scope_word(InstructionScope scope) {
  switch (scope) {
    case InstructionScope::Workspace:
      return "workspace";
    case InstructionScope::User:
      return "user";
    case InstructionScope::Global:
      break;
  }
  return "global";
}

// Takes its texts and lists by value and moves them into the entry. `conflicts` and `denies` are
// not parameters and stay empty.
InstructionEntry builtin_instruction_entry(std::string id, std::string name, InstructionNamespace ns,
                                           std::string content, std::vector<std::string> aliases,
                                           std::vector<std::string> triggers, std::vector<std::string> requires_ids,
                                           std::vector<std::string> tools, bool mandatory, std::string effect) {
  InstructionEntry e;
  e.instruction_id = std::move(id);
  e.name = std::move(name);
  // The hash has to be taken before the next line moves `content` away; afterwards the parameter
  // no longer reliably holds the text.
  e.content_hash = sha256_hex_text(content);
  e.content = std::move(content);
  e.version = "1.0.0";
  e.aliases = std::move(aliases);
  e.triggers = std::move(triggers);
  e.requires_ = std::move(requires_ids);
  e.provenance = InstructionProvenance{.source = "compiled_builtin",
                                       .sourcePath = std::nullopt,
                                       .forkedFrom = std::nullopt,
                                       .sourceVersion = "1.0.0",
                                       .parentVersion = std::nullopt,
                                       .parentHash = std::nullopt,
                                       .signer = "quillmere-release"};
  e.priority = 100;
  e.mandatory = mandatory;
  e.namespace_ = ns;
  e.scope = InstructionScope::Global;
  e.trust = ns == InstructionNamespace::Policy ? InstructionTrust::PlatformPolicy : InstructionTrust::BuiltIn;
  e.effect = std::move(effect);
  e.tools = std::move(tools);
  return e;
}

// Two entries with the same id compare equal here even when their other members differ, unlike
// with operator==.
std::strong_ordering instruction_entry_order(const InstructionEntry& a, const InstructionEntry& b) {
  return a.instruction_id <=> b.instruction_id;
}

namespace {

// The view borrows the caller's string for the length of the call, so the text is not copied
// first. An absent value is passed on as absent, which keeps it distinct from an empty text.
void append_framed_maybe(std::string& out, const std::optional<std::string>& value) {
  append_framed_optional(out, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// A stored number back into its enumeration or field, refused beyond `limit`.
template <typename T>
bool read_framed_number(FramedReader& in, T& out, std::uint64_t limit) {
  std::uint64_t value = 0;
  // The limit is checked on the full 64-bit value, before the cast narrows it. Otherwise 65537
  // would become priority 1, and 256 would become enumerator 0 of an 8-bit enumeration.
  if (!in.read_u64(value) || value > limit) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

// The order of these calls is the format: members carry no names, so
// instruction_records_from_bytes must read them in exactly this sequence. A member added, removed
// or moved here needs the same change there.
std::string instruction_records_bytes(const std::vector<InstructionRecord>& records) {
  std::string out;
  std::size_t estimate = 0;
  // The 512 bytes are an allowance for everything but the content. It only sizes the reservation,
  // so a record with longer lists still fits by growing the string.
  for (const InstructionRecord& r : records) estimate += r.content.size() + 512;
  out.reserve(estimate);
  append_framed_u64(out, records.size());
  for (const InstructionRecord& r : records) {
    append_framed(out, r.instruction_id);
    append_framed(out, r.name);
    append_framed(out, r.content);
    append_framed(out, r.content_hash);
    append_framed(out, r.version);
    append_framed_text_list(out, r.aliases);
    append_framed_text_list(out, r.triggers);
    append_framed_text_list(out, r.requires_);
    append_framed_text_list(out, r.conflicts);
    append_framed_text_list(out, r.denies);
    append_framed(out, r.provenance.source);
    append_framed_maybe(out, r.provenance.sourcePath);
    append_framed_maybe(out, r.provenance.forkedFrom);
    append_framed_maybe(out, r.provenance.sourceVersion);
    append_framed_maybe(out, r.provenance.parentVersion);
    append_framed_maybe(out, r.provenance.parentHash);
    append_framed_maybe(out, r.provenance.signer);
    append_framed_u32(out, r.priority);
    append_framed_u32(out, r.mandatory ? 1 : 0);
    append_framed_u32(out, static_cast<std::uint32_t>(r.namespace_));
    append_framed_u32(out, static_cast<std::uint32_t>(r.scope));
    append_framed_u32(out, static_cast<std::uint32_t>(r.trust));
    append_framed(out, r.effect);
    append_framed_text_list(out, r.tools);
  }
  return out;
}

std::optional<std::vector<InstructionRecord>> instruction_records_from_bytes(std::string_view bytes) {
  FramedReader in(bytes);
  std::uint64_t count = 0;
  // Every record takes far more than 64 bytes of lengths, which bounds a damaged count.
  if (!in.read_u64(count) || count > bytes.size() / 64) return std::nullopt;
  // The records are allocated before any is read, which is why the count is checked first: 6400
  // bytes of input allow at most 100 of them.
  std::vector<InstructionRecord> records(static_cast<std::size_t>(count));
  for (InstructionRecord& r : records) {
    // The && chain reads left to right and stops at the first failure, so the operands must keep
    // the writer's order. The limits name the last enumerator of each enumeration; one added after
    // it would be refused until its limit is raised. For `mandatory` the limit of 1 accepts just 0
    // and 1.
    const bool read =
        in.read(r.instruction_id) && in.read(r.name) && in.read(r.content) && in.read(r.content_hash) &&
        in.read(r.version) && in.read_text_list(r.aliases) && in.read_text_list(r.triggers) &&
        in.read_text_list(r.requires_) && in.read_text_list(r.conflicts) && in.read_text_list(r.denies) &&
        in.read(r.provenance.source) && in.read_optional(r.provenance.sourcePath) &&
        in.read_optional(r.provenance.forkedFrom) && in.read_optional(r.provenance.sourceVersion) &&
        in.read_optional(r.provenance.parentVersion) && in.read_optional(r.provenance.parentHash) &&
        in.read_optional(r.provenance.signer) && read_framed_number(in, r.priority, 0xFFFF) &&
        read_framed_number(in, r.mandatory, 1) &&
        read_framed_number(in, r.namespace_, static_cast<std::uint64_t>(InstructionNamespace::Behavior)) &&
        read_framed_number(in, r.scope, static_cast<std::uint64_t>(InstructionScope::User)) &&
        read_framed_number(in, r.trust, static_cast<std::uint64_t>(InstructionTrust::Kernel)) && in.read(r.effect) &&
        in.read_text_list(r.tools);
    // One unreadable record discards the whole list, so a caller never gets a partly filled one.
    if (!read) return std::nullopt;
  }
  // Bytes left after the last record mean the input is not what the writer made, even though each
  // record was readable.
  if (!in.finished()) return std::nullopt;
  return records;
}

// A file that cannot be read and a text that is not JSON both give none, so the caller cannot tell
// them apart.
std::optional<SkillBaseMarker> read_instruction_base_marker(const std::filesystem::path& folder) {
  auto text = platform::read_regular_file(folder / kSkillBaseMarkerFile);
  if (!text) return std::nullopt;
  return parse_instruction_base_marker(*text);
}

std::optional<SkillBaseMarker> parse_instruction_base_marker(std::string_view text) {
  // A lenient parse, as any JSON reader would take it: duplicate keys keep the last.
  auto value = std::make_optional(Json::parse(text, nullptr, /*allow_exceptions=*/false));
  if (value->is_discarded()) return std::nullopt;
  SkillBaseMarker marker;
  // Valid JSON of another shape still counts as a marker: "[]" gives one with both members absent,
  // while "{" gives none. In {"version": 2} the version is absent too, because a number is not a
  // text.
  if (!value->is_object()) return marker;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  marker.contentHash = text_member("contentHash");
  marker.version = text_member("version");
  return marker;
}

// The comparison is exact, so the letter case of the hex digits matters. The plain document is
// tried first, and the second hash is computed only when that one differs.
bool matches_builtin_skill_hash(std::string_view name, std::string_view hash) {
  auto document = builtin_skill_document(name);
  if (!document) return false;
  if (hash == sha256_hex_text(*document)) return true;
  std::string fenced(*document);
  fenced += "\n```\n";
  return hash == sha256_hex_text(fenced);
}

}  // namespace zorvik::context
