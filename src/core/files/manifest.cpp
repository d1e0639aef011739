/*
 * Renders a rollback record as indented JSON, reads it back, and computes a digest over the
 * record's scope. Rendering appends to one string through a writer that reports ill-formed text
 * only at its end. Reading tries a one-pass quick reader first; when that gives up, the text is
 * parsed into a JSON value and read member by member, with errors that name the field. The writer
 * and the two readers each spell the member names themselves, so a member added or renamed has to
 * change in all three. Nothing is kept between calls.
 */
#include "core/files/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/json.h"

namespace zorvik::files {

namespace {

// Indexed by the enumerator's value: operation_text reads an entry by position and enum_from turns
// a position back into an enumerator. The order must therefore match RollbackOperation, and a new
// name must take its enumerator's position.
constexpr std::array<std::string_view, 5> kOperationNames{"write", "edit", "move_overwrite", "binary_write", "batch"};
// The same positional rule holds for RollbackPhase: "committed" at position 3 belongs to the
// enumerator of value 3. These texts end up in rendered records, so changing one makes both
// readers refuse records that hold the old spelling.
constexpr std::array<std::string_view, 6> kPhaseNames{"snapshotted", "prepared",  "applying",
                                                      "committed",   "restoring", "restored"};

// The search is exact, case included, and the position found becomes the enumerator's value:
// "edit" in kOperationNames gives 1. A text not listed gives none.
template <typename Enum, std::size_t N>
std::optional<Enum> enum_from(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<Enum>(it - names.begin());
}

// ---- writing ----

// The writer's form, written straight into the text: every publication of a record renders the
// whole manifest, and building a JSON value of one node per byte of each descriptor and file
// identity first cost more than the rest of the rendering. The layout is the one the JSON
// library's pretty printer gives with two spaces (the start-up gate's quick reader relies on
// it, and the tests compare the two): one member or element per line, `{}` and `[]` for empty
// containers, the escapes of the strict writer (quotation mark, reverse solidus, the short
// escapes, \u00XX for the other control characters, everything else as UTF-8), and ill-formed
// UTF-8 refused.
class ManifestWriter {
 public:
  // Only a starting capacity, which spares regrowth for texts up to 8 KiB; longer ones still grow
  // as needed.
  ManifestWriter() { out_.reserve(8192); }

  // Goes one level deeper and marks the new container as empty, so its first item gets no comma in
  // front.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // When first_ is still true nothing was written since the matching open, so the bracket follows
  // at once and gives {} or []. Otherwise it gets a line of its own at the outer depth. Each close
  // must match an open, because depth_ is unsigned and would wrap below zero.
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
    out_ += bracket;
    // The container just closed is itself an item of the outer one, which is therefore no longer
    // empty; without this the next item there would lack its comma.
    first_ = false;
  }
  // The next member of the open object, up to its value.
  ManifestWriter& member(std::string_view name) {
    next_line();
    out_ += '"';
    out_ += name;  // the writer's own member names: ASCII letters only
    out_ += "\": ";
    return *this;
  }
  // The next element of the open array, up to its value.
  ManifestWriter& element() {
    next_line();
    return *this;
  }

  void text(std::string_view value);
  // There are two overloads, one signed and one unsigned, so a narrower integer would be
  // ambiguous. Callers widen it themselves, as with std::uint64_t{byte}.
  void number(std::uint64_t value) {
    const fmt::format_int digits(value);
    out_.append(digits.data(), digits.size());
  }
  void number(std::int64_t value) {
    const fmt::format_int digits(value);
    out_.append(digits.data(), digits.size());
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }

  // Callable only on an rvalue, since it moves the text out and leaves the writer spent. A text
  // refused anywhere on the way surfaces here, so callers need no check after each member and
  // never receive a partly valid record.
  Result<std::string> finish() && {
    if (ill_formed_) return fail(Error{"json_write", "a text member is not valid UTF-8"});
    return std::move(out_);
  }

 private:
  // The separator goes before an item, not after it: a comma only when the container already holds
  // something, then a new line and two spaces per level, so four at depth 2. Every item passes
  // through here once, by member or element.
  void next_line() {
    if (!first_) out_ += ',';
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    first_ = false;
  }

  std::string out_;
  // How many containers are open; it decides the indentation and nothing else.
  std::size_t depth_ = 0;
  // Whether the innermost open container is still empty. One flag is enough for all levels, as
  // open sets it for the inner container and close clears it for the outer one.
  bool first_ = true;
  // Once set it stays set, so one refused text spoils the whole rendering.
  bool ill_formed_ = false;
};

// The library's escapes (the one writer of JSON texts), a run of plain bytes at a time.
void ManifestWriter::text(std::string_view value) {
  // A refusal is only noted here and rendering goes on; finish then gives the error in place of
  // the text.
  if (!append_canonical_json_text(out_, value)) ill_formed_ = true;
}

// An absent value is written as null, not left out, so a rendered record has the same members
// whatever it holds. Callers pass w.member(...) as the first argument, which puts the name in the
// text before the value or the null.
template <typename T, typename F>
void write_manifest_or_null(ManifestWriter& w, const std::optional<T>& value, F write) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

void write_manifest_optional_text(ManifestWriter& w, const std::optional<std::string>& value) {
  write_manifest_or_null(w, value, [](ManifestWriter& out, const std::string& text) { out.text(text); });
}

// Each byte becomes a decimal number on its own line, so a 20-byte descriptor takes 20 lines
// between its brackets.
void write_manifest_bytes(ManifestWriter& w, std::span<const std::uint8_t> bytes) {
  w.open('[');
  for (const std::uint8_t byte : bytes) w.element().number(std::uint64_t{byte});
  w.close(']');
}

// The file id is written as an array of numbers, and both readers insist on its exact length when
// it comes back.
void write_manifest_identity(ManifestWriter& w, const WindowsFileIdentity& identity) {
  w.open('{');
  w.member("volumeSerialNumber").number(identity.volume_serial_number);
  write_manifest_bytes(w.member("fileId"), identity.file_id);
  w.close('}');
}

// The four times are signed. A negative one is written with its minus sign, which the quick reader
// does not take, so such a record is read by the strict reader.
void write_manifest_basic_info(ManifestWriter& w, const WindowsBasicInfo& info) {
  w.open('{');
  w.member("creationTime").number(info.creation_time);
  w.member("lastAccessTime").number(info.last_access_time);
  w.member("lastWriteTime").number(info.last_write_time);
  w.member("changeTime").number(info.change_time);
  w.member("fileAttributes").number(std::uint64_t{info.file_attributes});
  w.close('}');
}

// An empty inventory becomes [], which stays distinct from the null that a snapshot without any
// inventory gets.
void write_manifest_streams(ManifestWriter& w, const std::vector<WindowsStreamDigest>& streams) {
  w.open('[');
  for (const auto& stream : streams) {
    w.element().open('{');
    w.member("name").text(stream.name);
    w.member("bytes").number(stream.bytes);
    w.member("sha256").text(stream.sha256);
    w.close('}');
  }
  w.close(']');
}

// All seven members are plain values here and both readers require all seven, so a persisted state
// comes back whole or not at all.
void write_manifest_state(ManifestWriter& w, const WindowsPersistedObjectState& state) {
  w.open('{');
  write_manifest_identity(w.member("identity"), state.identity);
  w.member("contentSha256").text(state.content_sha256);
  write_manifest_bytes(w.member("daclDescriptor"), state.dacl_descriptor);
  w.member("daclProtected").boolean(state.dacl_protected);
  w.member("daclSha256").text(state.dacl_sha256);
  write_manifest_basic_info(w.member("basicInfo"), state.basic_info);
  write_manifest_streams(w.member("streams"), state.streams);
  w.close('}');
}

// Only subphase has a value in every case; the other members may be null. The order of these calls
// fixes the order in the text, but both readers go by name and do not depend on it.
void write_manifest_transaction(ManifestWriter& w, const WindowsTransactionState& t) {
  w.open('{');
  write_manifest_or_null(w.member("direction"), t.direction,
                         [](ManifestWriter& out, WindowsTransactionDirection d) { out.text(direction_text(d)); });
  w.member("subphase").text(subphase_text(t.subphase));
  write_manifest_optional_text(w.member("stagingLeaf"), t.staging_leaf);
  write_manifest_or_null(w.member("stagingIdentity"), t.staging_identity, write_manifest_identity);
  write_manifest_optional_text(w.member("backupLeaf"), t.backup_leaf);
  write_manifest_or_null(w.member("backupIdentity"), t.backup_identity, write_manifest_identity);
  write_manifest_or_null(w.member("installedIdentity"), t.installed_identity, write_manifest_identity);
  write_manifest_or_null(w.member("displacedState"), t.displaced_state, write_manifest_state);
  write_manifest_or_null(w.member("rollbackDisplacedState"), t.rollback_displaced_state, write_manifest_state);
  write_manifest_or_null(w.member("installedState"), t.installed_state, write_manifest_state);
  w.close('}');
}

// Target, existed, bytes and readonly are written as plain values and are the four members the
// readers require; the rest go out as a value or null.
void write_manifest_snapshot(ManifestWriter& w, const RollbackSnapshot& s) {
  w.open('{');
  w.member("target").text(s.target);
  w.member("existed").boolean(s.existed);
  w.member("bytes").number(s.bytes);
  write_manifest_optional_text(w.member("contentSha256"), s.content_sha256);
  write_manifest_optional_text(w.member("postEffectSha256"), s.post_effect_sha256);
  write_manifest_optional_text(w.member("snapshotFile"), s.snapshot_file);
  w.member("readonly").boolean(s.readonly);
  write_manifest_optional_text(w.member("daclSha256"), s.dacl_sha256);
  write_manifest_or_null(
      w.member("daclDescriptor"), s.dacl_descriptor,
      [](ManifestWriter& out, const std::vector<std::uint8_t>& bytes) { write_manifest_bytes(out, bytes); });
  write_manifest_or_null(w.member("daclProtected"), s.dacl_protected,
                         [](ManifestWriter& out, bool b) { out.boolean(b); });
  write_manifest_or_null(w.member("parentIdentity"), s.parent_identity, write_manifest_identity);
  write_manifest_or_null(w.member("originalIdentity"), s.original_identity, write_manifest_identity);
  write_manifest_or_null(w.member("basicInfo"), s.basic_info, write_manifest_basic_info);
  write_manifest_or_null(w.member("streams"), s.streams, write_manifest_streams);
  write_manifest_or_null(w.member("windowsTransaction"), s.windows_transaction, write_manifest_transaction);
  w.close('}');
}

// ---- reading ----

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  // The message gives the kind of value found, not the value itself.
  return fail(tool_error_parse(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected,
                                           json_kind_name(got.type(), JsonKindWords::integer_or_fraction))));
}

std::unexpected<Error> bad_value(std::string_view key, std::string_view why) {
  return fail(tool_error_parse(fmt::format("invalid value for field `{}`: {}", key, why)));
}

// The error of a nested record, behind the name of the member that holds it.
std::unexpected<Error> inside(std::string_view where, Error e) {
  // Only the message changes, so the error keeps its code. Prefixes pile up from the inside out: a
  // short file id can end as "targets[0]: windowsTransaction: installedState: identity: invalid
  // value for field `fileId`: expected exactly 16 bytes".
  e.message = fmt::format("{}: {}", where, e.message);
  return fail(std::move(e));
}

// Null means the key is absent; a key that holds JSON null gives a pointer to that null, and the
// callers treat the two differently. The pointer is into the object, so it is good only while the
// object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Unsigned is tested first because the library's is_number_integer is true for unsigned values
// too. A value held as signed is still taken when it is not negative; the check comes before the
// cast, which would turn -1 into 18446744073709551615. A fraction, even 1.0, is a type error.
Result<std::uint64_t> read_u64(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) return bad_value(key, "a negative value for an unsigned integer");
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return wrong_type(key, "an unsigned integer", v);
}

Result<std::uint32_t> read_u32(const Json& v, std::string_view key) {
  std::uint64_t wide = 0;
  wide = ZORVIK_TRY(read_u64(v, key));
  // 4294967296 is refused here, where the cast alone would make it 0.
  if (wide > std::numeric_limits<std::uint32_t>::max()) return bad_value(key, "out of range for 32 bits");
  return static_cast<std::uint32_t>(wide);
}

Result<std::int64_t> read_i64(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    // The largest value let through is 9223372036854775807; one more would turn negative in the
    // cast.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return bad_value(key, "out of range for a signed 64-bit integer");
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return wrong_type(key, "an integer", v);
}

Result<bool> read_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return wrong_type(key, "a boolean", v);
  return v.get<bool>();
}

Result<std::string> read_text(const Json& v, std::string_view key) {
  if (!v.is_string()) return wrong_type(key, "a string", v);
  return v.get<std::string>();
}

// One bad element fails the whole array, and the error names the array's key, not the element's
// position.
Result<std::vector<std::uint8_t>> read_bytes(const Json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array of bytes", v);
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const Json& element : v) {
    std::uint64_t byte = 0;
    byte = ZORVIK_TRY(read_u64(element, key));
    // Negative numbers and fractions have already failed in read_u64; this stops 256 from being
    // cut to 0 by the cast.
    if (byte > 255) return bad_value(key, "a byte above 255");
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

// A member that must be there; `null` is the reader's type error.
template <typename F>
auto required_member(const Json& object, std::string_view key, F read) -> decltype(read(object, key)) {
  const Json* v = member(object, key);
  if (v == nullptr) return fail(tool_error_parse(fmt::format("missing field `{}`", key)));
  return read(*v, key);
}

// A member whose absence and `null` both read as absent.
template <typename F>
auto optional_member(const Json& object, std::string_view key, F read)
    -> Result<std::optional<typename decltype(read(object, key))::value_type>> {
  using T = typename decltype(read(object, key))::value_type;
  // The uses of read in the declaration and in T only name its type, without a call; it runs once,
  // below, and only when there is a value.
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  // A value of the wrong type is an error and not an absence: a contentSha256 of 5 fails the
  // record.
  auto value = ZORVIK_TRY(read(*v, key));
  return std::optional<T>(std::move(value));
}

// Runs before any member is looked up, so a number or array in a record's place is reported as a
// wrong type and not as a missing first member.
Result<void> need_object(const Json& v, std::string_view key) {
  if (!v.is_object()) return wrong_type(key, "an object", v);
  return {};
}

// The members are read in a lambda so that ZORVIK_TRY leaves the lambda and not the function:
// every failure arrives at one place, where the key is put in front of the message once. Most
// other nested readers below are built the same way.
Result<WindowsFileIdentity> read_identity(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<WindowsFileIdentity> {
    WindowsFileIdentity identity;
    identity.volume_serial_number = ZORVIK_TRY(required_member(v, "volumeSerialNumber", read_u64));
    std::vector<std::uint8_t> id;
    id = ZORVIK_TRY(required_member(v, "fileId", read_bytes));
    // Must come before the copy, which has a fixed array as its destination: a longer list would
    // write past the end, and a shorter one would leave the tail at its initial bytes.
    if (id.size() != identity.file_id.size()) return bad_value("fileId", "expected exactly 16 bytes");
    std::copy(id.begin(), id.end(), identity.file_id.begin());
    return identity;
  };
  auto identity = read();
  if (!identity) return inside(key, identity.error());
  return identity;
}

// All five members are required, so a partly given record is an error instead of a record with
// default times. The times may be negative, while the attributes must fit in 32 bits.
Result<WindowsBasicInfo> read_basic_info(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<WindowsBasicInfo> {
    WindowsBasicInfo info;
    info.creation_time = ZORVIK_TRY(required_member(v, "creationTime", read_i64));
    info.last_access_time = ZORVIK_TRY(required_member(v, "lastAccessTime", read_i64));
    info.last_write_time = ZORVIK_TRY(required_member(v, "lastWriteTime", read_i64));
    info.change_time = ZORVIK_TRY(required_member(v, "changeTime", read_i64));
    info.file_attributes = ZORVIK_TRY(required_member(v, "fileAttributes", read_u32));
    return info;
  };
  auto info = read();
  if (!info) return inside(key, info.error());
  return info;
}

// Walks by index so that an error can say which entry failed, for example "streams[2]: missing
// field `sha256`".
Result<std::vector<WindowsStreamDigest>> read_streams(const Json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array", v);
  std::vector<WindowsStreamDigest> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& element = v[i];
    auto read = [&]() -> Result<WindowsStreamDigest> {
      ZORVIK_TRY(need_object(element, "stream"));
      WindowsStreamDigest stream;
      stream.name = ZORVIK_TRY(required_member(element, "name", read_text));
      stream.bytes = ZORVIK_TRY(required_member(element, "bytes", read_u64));
      stream.sha256 = ZORVIK_TRY(required_member(element, "sha256", read_text));
      return stream;
    };
    auto stream = read();
    if (!stream) return inside(fmt::format("{}[{}]", key, i), stream.error());
    out.push_back(std::move(*stream));
  }
  return out;
}

// The digests are taken as plain text here, neither measured nor compared with the descriptor or
// the content they stand beside.
Result<WindowsPersistedObjectState> read_state(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<WindowsPersistedObjectState> {
    WindowsPersistedObjectState state;
    state.identity = ZORVIK_TRY(required_member(v, "identity", read_identity));
    state.content_sha256 = ZORVIK_TRY(required_member(v, "contentSha256", read_text));
    state.dacl_descriptor = ZORVIK_TRY(required_member(v, "daclDescriptor", read_bytes));
    state.dacl_protected = ZORVIK_TRY(required_member(v, "daclProtected", read_bool));
    state.dacl_sha256 = ZORVIK_TRY(required_member(v, "daclSha256", read_text));
    state.basic_info = ZORVIK_TRY(required_member(v, "basicInfo", read_basic_info));
    state.streams = ZORVIK_TRY(required_member(v, "streams", read_streams));
    return state;
  };
  auto state = read();
  if (!state) return inside(key, state.error());
  return state;
}

// An unknown text is an error, never a default, and the message quotes it as JSON. The quick
// reader uses the same direction_from_text, so both accept the same spellings.
Result<WindowsTransactionDirection> read_direction(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto direction = direction_from_text(text);
  if (!direction) return bad_value(key, fmt::format("unknown direction {}", json_quote(text)));
  return *direction;
}

// Works like read_direction; a null fails earlier, in read_text, as a wrong type.
Result<WindowsTransactionSubphase> read_subphase(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto subphase = subphase_from_text(text);
  if (!subphase) return bad_value(key, fmt::format("unknown subphase {}", json_quote(text)));
  return *subphase;
}

Result<WindowsTransactionState> read_transaction(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<WindowsTransactionState> {
    WindowsTransactionState t;
    t.direction = ZORVIK_TRY(optional_member(v, "direction", read_direction));
    // An absent subphase keeps the value that WindowsTransactionState starts with, but a null one
    // is refused, unlike the optional members around it.
    if (const Json* subphase = member(v, "subphase")) t.subphase = ZORVIK_TRY(read_subphase(*subphase, "subphase"));
    t.staging_leaf = ZORVIK_TRY(optional_member(v, "stagingLeaf", read_text));
    t.staging_identity = ZORVIK_TRY(optional_member(v, "stagingIdentity", read_identity));
    t.backup_leaf = ZORVIK_TRY(optional_member(v, "backupLeaf", read_text));
    t.backup_identity = ZORVIK_TRY(optional_member(v, "backupIdentity", read_identity));
    t.installed_identity = ZORVIK_TRY(optional_member(v, "installedIdentity", read_identity));
    t.displaced_state = ZORVIK_TRY(optional_member(v, "displacedState", read_state));
    t.rollback_displaced_state = ZORVIK_TRY(optional_member(v, "rollbackDisplacedState", read_state));
    t.installed_state = ZORVIK_TRY(optional_member(v, "installedState", read_state));
    return t;
  };
  auto t = read();
  if (!t) return inside(key, t.error());
  return t;
}

// Does not put its key in front of the errors of its members, because read_targets, its only
// caller, does so; doing it here too would name the position twice.
Result<RollbackSnapshot> read_snapshot(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  RollbackSnapshot s;
  s.target = ZORVIK_TRY(required_member(v, "target", read_text));
  s.existed = ZORVIK_TRY(required_member(v, "existed", read_bool));
  s.bytes = ZORVIK_TRY(required_member(v, "bytes", read_u64));
  s.content_sha256 = ZORVIK_TRY(optional_member(v, "contentSha256", read_text));
  s.post_effect_sha256 = ZORVIK_TRY(optional_member(v, "postEffectSha256", read_text));
  s.snapshot_file = ZORVIK_TRY(optional_member(v, "snapshotFile", read_text));
  s.readonly = ZORVIK_TRY(required_member(v, "readonly", read_bool));
  s.dacl_sha256 = ZORVIK_TRY(optional_member(v, "daclSha256", read_text));
  s.dacl_descriptor = ZORVIK_TRY(optional_member(v, "daclDescriptor", read_bytes));
  s.dacl_protected = ZORVIK_TRY(optional_member(v, "daclProtected", read_bool));
  s.parent_identity = ZORVIK_TRY(optional_member(v, "parentIdentity", read_identity));
  s.original_identity = ZORVIK_TRY(optional_member(v, "originalIdentity", read_identity));
  s.basic_info = ZORVIK_TRY(optional_member(v, "basicInfo", read_basic_info));
  s.streams = ZORVIK_TRY(optional_member(v, "streams", read_streams));
  s.windows_transaction = ZORVIK_TRY(optional_member(v, "windowsTransaction", read_transaction));
  return s;
}

// All three ids must be present, but an empty string is accepted for any of them.
Result<RollbackScopeEnvelope> read_scope(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<RollbackScopeEnvelope> {
    RollbackScopeEnvelope scope;
    scope.tenant_id = ZORVIK_TRY(required_member(v, "tenantId", read_text));
    scope.device_id = ZORVIK_TRY(required_member(v, "deviceId", read_text));
    scope.turn_id = ZORVIK_TRY(required_member(v, "turnId", read_text));
    return scope;
  };
  auto scope = read();
  if (!scope) return inside(key, scope.error());
  return scope;
}

// A text outside kOperationNames, one that differs only in case included, fails the whole record.
Result<RollbackOperation> read_operation(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto operation = operation_from_text(text);
  if (!operation) return bad_value(key, fmt::format("unknown operation {}", json_quote(text)));
  return *operation;
}

// Reached only when the record has a phase; the default for an absent one is left to
// rollback_manifest_from_json.
Result<RollbackPhase> read_phase(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto phase = phase_from_text(text);
  if (!phase) return bad_value(key, fmt::format("unknown phase {}", json_quote(text)));
  return *phase;
}

Result<std::vector<RollbackSnapshot>> read_targets(const Json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array", v);
  std::vector<RollbackSnapshot> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", key, i);
    // A target that is not an object is reported without a prefix, since the field name in that
    // message already carries the index, as in `targets[0]`.
    ZORVIK_TRY(need_object(v[i], where));
    auto snapshot = read_snapshot(v[i], where);
    if (!snapshot) return inside(where, snapshot.error());
    out.push_back(std::move(*snapshot));
  }
  return out;
}

// Order and repeated values are kept as stored, and the numbers are not compared with the count of
// targets here.
Result<std::vector<std::uint64_t>> read_indices(const Json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array", v);
  std::vector<std::uint64_t> out;
  for (const Json& element : v) {
    std::uint64_t index = 0;
    index = ZORVIK_TRY(read_u64(element, key));
    out.push_back(index);
  }
  return out;
}

// ---- the quick path ----

// Whether a member's key is `name`: the length first, then the bytes, both inlined, as each
// object tries its keys one after another.
[[gnu::always_inline]] inline bool manifest_same_key(std::string_view key, std::string_view name) {
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

// Reads the text in one pass straight into the record, without the JSON value the strict reader
// builds (its map nodes and key strings cost more than the reading). It keeps to the form the
// writer produces and gives up at the first thing outside it, so that whatever it accepts the
// strict reader accepts too, with the same record: every member known and given once; strings
// of printable ASCII without escapes; integers of at most 19 digits without sign, leading zero,
// fraction or exponent; `null` only where a member is optional; nothing before or after the
// object but white space.
class ManifestQuickReader {
 public:
  // Borrows the text, which must outlive the reader. A reader serves one text only, as its
  // position never moves back.
  explicit ManifestQuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // On false the record may be partly filled, since values go into it as they are met, so the
  // caller has to discard it.
  bool read(RollbackManifest& m) {
    unsigned seen = 0;
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      // In these lines the comma operator first sets the key's bit and then returns whether the
      // value was read, so object sees the bit even when reading failed.
      if (manifest_same_key(key, "version")) return bit = 1u << 0, small_unsigned(m.version);
      if (manifest_same_key(key, "reference")) return bit = 1u << 1, text(m.reference);
      if (manifest_same_key(key, "scopeSha256")) return bit = 1u << 2, text(m.scope_sha256);
      if (manifest_same_key(key, "scope")) return bit = 1u << 3, scope(m.scope);
      if (manifest_same_key(key, "operation")) return bit = 1u << 4, named(m.operation, operation_from_text);
      if (manifest_same_key(key, "createdAtMs")) return bit = 1u << 5, unsigned_integer(m.created_at_ms);
      if (manifest_same_key(key, "expiresAtMs")) return bit = 1u << 6, unsigned_integer(m.expires_at_ms);
      // The entry is appended first and then filled in place. The reference stays valid meanwhile,
      // because nothing else is appended to targets until this snapshot is done.
      if (manifest_same_key(key, "targets"))
        return bit = 1u << 7, array([&] { return snapshot(m.targets.emplace_back()); });
      if (manifest_same_key(key, "phase")) return bit = 1u << 8, named(m.phase, phase_from_text);
      if (manifest_same_key(key, "appliedTargets")) {
        bit = 1u << 9;
        return array([&] { return unsigned_integer(m.applied_targets.emplace_back()); });
      }
      return false;
    });
    // The mask is 255, bits 0 to 7. Without expiresAtMs (bit 6) the eight bits give 191 and the
    // quick path ends; without phase or appliedTargets it succeeds and they keep the record's
    // defaults, as in the strict reader.
    constexpr unsigned kRequired = (1u << 8) - 1;  // all but phase and appliedTargets
    if (!ok || (seen & kRequired) != kRequired) return false;
    space();
    // Anything but white space after the closing brace leaves the position short of the end and
    // makes the read fail.
    return p_ == end_;
  }

 private:
  // The next byte to read, from the start of the text up to end_. Every reader compares it with
  // end_ before looking at a byte, since a string_view need not end in NUL.
  const char* p_;
  const char* end_;

  // Takes the four white space characters of JSON. Spaces are handed to the bulk skip because the
  // writer's indentation comes in runs; the others go one at a time.
  [[gnu::always_inline]] void space() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ') {
        skip_spaces();
      } else if (c == '\n' || c == '\r' || c == '\t') {
        ++p_;
      } else {
        return;
      }
    }
  }

  // A run of spaces, the writer's indentation, eight bytes at a time: the first byte of a word
  // that is not a space ends it, found without a branch per byte.
  [[gnu::always_inline]] void skip_spaces() {
    constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t eight = 0;
      // A copy reads eight bytes at any alignment, which a cast pointer could not do with defined
      // behaviour.
      std::memcpy(&eight, p_, 8);
      const std::uint64_t other = eight ^ kEightSpaces;
      if (other != 0) {
        // Spaces cancel to zero bytes, so the first set bit belongs to the first byte that is no
        // space. With four spaces before a quotation mark, 0x22 ^ 0x20 leaves 0x02 in byte 4; on a
        // little-endian machine the count is 33 and 33 / 8 moves the position by 4. Big-endian
        // machines hold the first byte at the top, hence the other count.
        const int bits = std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
        p_ += bits / 8;
        return;
      }
      // All eight were spaces. Fewer than eight remaining bytes are left to the loop below, so
      // that no copy runs past the end.
      p_ += 8;
    }
    while (p_ != end_ && *p_ == ' ') ++p_;
  }

  // On a mismatch the white space stays skipped but the character is not consumed, so a caller can
  // try another: object tries the closing brace first and then reads a key at the same place.
  [[gnu::always_inline]] bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // What follows the word is not looked at. For "nullx" the word matches, and the x then fails the
  // comma or closing bracket that the surrounding object or array expects next.
  [[gnu::always_inline]] bool word(std::string_view w) {
    space();
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // A member that may be `null`: the value read by `read` into `out`, or none.
  template <typename T, typename F>
  bool nullable(std::optional<T>& out, F read) {
    // Tried first, because a failed word consumes nothing but white space and leaves the value for
    // read. A string holding the text null begins with its quotation mark and does not match.
    if (word("null")) {
      out.reset();
      return true;
    }
    // The value is created in place and then filled, so a failed read leaves a half-filled one
    // behind, which goes with the discarded record.
    return read(out.emplace());
  }

  // Gives a view into the text itself, without the quotation marks. That works only because
  // strings with escapes are refused: the bytes between the marks are then the value.
  bool raw_text(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    // Eight bytes at a time while none of them is the closing quote, a backslash, a control byte
    // or a byte above ASCII; the lowest flagged byte is exact (a borrow only flags bytes after a
    // flagged one), and the loop below decides it.
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      // Flags, in the high bit of each byte, the bytes of v smaller than n. For n = 0x20 a tab
      // gives 0x09 - 0x20 = 0xE9, high bit set, and ~v keeps it; the letter a gives 0x61 - 0x20 =
      // 0x41 and is not flagged. Bytes from 0x80 up are masked out by ~v.
      const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - n * kOnes) & ~v & kHigh; };
      while (end_ - p_ >= 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, p_, 8);
        // Equality becomes a comparison: the XOR turns the sought byte into zero, and only zero is
        // below 1. The last term adds the bytes above ASCII, which below leaves out.
        const std::uint64_t stop =
            below(eight, 0x20) | below(eight ^ ('"' * kOnes), 1) | below(eight ^ ('\\' * kOnes), 1) | (eight & kHigh);
        if (stop != 0) {
          // A flag is bit 7 of its byte, so a stop at byte 3 counts 31 zeros and 31 / 8 = 3. The
          // lowest byte is the first in memory only on little-endian machines; on others this
          // block is left out and the loop below reads the whole string.
          p_ += std::countr_zero(stop) / 8;
          break;
        }
        p_ += 8;
      }
    }
    while (p_ != end_) {
      // Unsigned, so that bytes above ASCII compare as 128 to 255 even where char is signed; the
      // test for 0x80 below depends on it.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      ++p_;
    }
    // The text ended before the closing quotation mark.
    return false;
  }

  // Copies out of the view, so the record does not depend on the text after the read.
  bool text(std::string& out) {
    std::string_view raw;
    if (!raw_text(raw)) return false;
    out.assign(raw);
    return true;
  }

  [[gnu::always_inline]] bool unsigned_integer(std::uint64_t& out) {
    space();
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') value = value * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    const auto digits = p_ - start;
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so an accepted value cannot have wrapped. Longer runs may wrap in the
    // loop, which is defined for unsigned numbers, and are refused here. A lone 0 passes, 007 does
    // not, and a minus sign leaves no digits at all.
    if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
    // Without this, 1.5 or 1e3 would be stored as 1 before the rest was found not to fit.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

  // The range is tested before narrowing and out is written only on success; a larger number is
  // left for read_u32 to report.
  bool small_unsigned(std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!unsigned_integer(wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }

  // Takes only values from 0 to 9223372036854775807, although the target is signed. A negative
  // time is valid in a record but is left to the strict reader.
  bool signed_integer(std::int64_t& out) {
    std::uint64_t wide = 0;
    if (!unsigned_integer(wide) || wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(wide);
    return true;
  }

  // The second operand of each comma is the answer to "was it read", not the value: reading false
  // stores false and returns true.
  bool boolean(bool& out) {
    if (word("true")) return out = true, true;
    if (word("false")) return out = false, true;
    return false;
  }

  // Uses the same text-to-enumerator functions as the strict reader, so the two cannot differ on
  // which names are known.
  template <typename Enum>
  bool named(Enum& out, std::optional<Enum> (*from_text)(std::string_view)) {
    std::string_view raw;
    if (!raw_text(raw)) return false;
    const auto value = from_text(raw);
    if (!value) return false;
    out = *value;
    return true;
  }

  // `member(key, bit)` reads the value of a known key and sets the key's bit; a key given twice
  // or unknown ends the quick path.
  template <typename F>
  bool object(unsigned& seen, F member) {
    if (!take('{')) return false;
    // An empty object succeeds with no bit set. Whether that is enough is for the caller to decide
    // from seen: transaction accepts it, scope does not.
    if (take('}')) return true;
    do {
      std::string_view key;
      // A trailing comma ends the quick path here, since a closing brace follows where a key's
      // quotation mark is needed.
      if (!raw_text(key) || !take(':')) return false;
      unsigned bit = 0;
      const unsigned before = seen;
      // The test for a repeated key comes after its value was read, so the second value has
      // already replaced or extended the first; the failure makes the caller drop the record.
      // Nested objects count in a seen of their own, so equal bits at different levels do not
      // clash.
      if (!member(key, bit) || (before & bit) != 0) return false;
      seen |= bit;
    } while (take(','));
    return take('}');
  }

  template <typename F>
  bool array(F element) {
    // The element callback reads one value and stores it itself. As in object, a comma must be
    // followed by another item.
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  bool bytes(std::vector<std::uint8_t>& out) {
    // Values are appended below, so whatever the vector held has to go first.
    out.clear();
    out.reserve(32);  // an access descriptor without extra entries holds 20
    return array([&] {
      std::uint64_t byte = 0;
      if (!unsigned_integer(byte) || byte > 255) return false;
      out.push_back(static_cast<std::uint8_t>(byte));
      return true;
    });
  }

  bool scope(RollbackScopeEnvelope& out) {
    unsigned seen = 0;
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "tenantId")) return bit = 1u << 0, text(out.tenant_id);
      if (manifest_same_key(key, "deviceId")) return bit = 1u << 1, text(out.device_id);
      if (manifest_same_key(key, "turnId")) return bit = 1u << 2, text(out.turn_id);
      return false;
    });
    // 7 is 1 + 2 + 4, all three ids; without turnId the sum is 3 and the quick path ends.
    return ok && seen == 7u;
  }

  bool identity(WindowsFileIdentity& out) {
    unsigned seen = 0;
    // The bit for fileId only says that the member was there; whether its array had the full
    // length is recorded apart.
    bool sixteen = false;
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "volumeSerialNumber"))
        return bit = 1u << 0, unsigned_integer(out.volume_serial_number);
      if (manifest_same_key(key, "fileId")) {
        bit = 1u << 1;
        std::size_t count = 0;
        const bool read = array([&] {
          std::uint64_t byte = 0;
          // The count is tested before each store, so a seventeenth number ends the quick path
          // instead of being written past the array.
          if (count == out.file_id.size() || !unsigned_integer(byte) || byte > 255) return false;
          out.file_id[count++] = static_cast<std::uint8_t>(byte);
          return true;
        });
        // A shorter array is still well formed and read gives true for it, so the length has to be
        // compared separately.
        sixteen = count == out.file_id.size();
        return read;
      }
      return false;
    });
    return ok && seen == 3u && sixteen;
  }

  bool basic_info(WindowsBasicInfo& out) {
    unsigned seen = 0;
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "creationTime")) return bit = 1u << 0, signed_integer(out.creation_time);
      if (manifest_same_key(key, "lastAccessTime")) return bit = 1u << 1, signed_integer(out.last_access_time);
      if (manifest_same_key(key, "lastWriteTime")) return bit = 1u << 2, signed_integer(out.last_write_time);
      if (manifest_same_key(key, "changeTime")) return bit = 1u << 3, signed_integer(out.change_time);
      if (manifest_same_key(key, "fileAttributes")) return bit = 1u << 4, small_unsigned(out.file_attributes);
      return false;
    });
    // 31 is the sum of five bits, one for each member that read_basic_info also requires.
    return ok && seen == 31u;
  }

  bool streams(std::vector<WindowsStreamDigest>& out) {
    out.clear();
    return array([&] {
      // The reference stays valid while this entry is filled, because the next append happens only
      // after it is complete.
      WindowsStreamDigest& stream = out.emplace_back();
      unsigned seen = 0;
      const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
        if (manifest_same_key(key, "name")) return bit = 1u << 0, text(stream.name);
        if (manifest_same_key(key, "bytes")) return bit = 1u << 1, unsigned_integer(stream.bytes);
        if (manifest_same_key(key, "sha256")) return bit = 1u << 2, text(stream.sha256);
        return false;
      });
      return ok && seen == 7u;
    });
  }

  bool state(WindowsPersistedObjectState& out) {
    unsigned seen = 0;
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "identity")) return bit = 1u << 0, identity(out.identity);
      if (manifest_same_key(key, "contentSha256")) return bit = 1u << 1, text(out.content_sha256);
      if (manifest_same_key(key, "daclDescriptor")) return bit = 1u << 2, bytes(out.dacl_descriptor);
      if (manifest_same_key(key, "daclProtected")) return bit = 1u << 3, boolean(out.dacl_protected);
      if (manifest_same_key(key, "daclSha256")) return bit = 1u << 4, text(out.dacl_sha256);
      if (manifest_same_key(key, "basicInfo")) return bit = 1u << 5, basic_info(out.basic_info);
      if (manifest_same_key(key, "streams")) return bit = 1u << 6, streams(out.streams);
      return false;
    });
    // 127 is the sum of seven bits. A new required member needs a bit of its own and a larger
    // number here, besides a line in read_state and in the writer.
    return ok && seen == 127u;
  }

  bool transaction(WindowsTransactionState& t) {
    unsigned seen = 0;
    // text, identity and state are member functions, so these lambdas bind them to this reader in
    // the one-argument form that nullable calls.
    const auto opt_text = [&](std::optional<std::string>& out) {
      return nullable(out, [&](std::string& v) { return text(v); });
    };
    const auto opt_identity = [&](std::optional<WindowsFileIdentity>& out) {
      return nullable(out, [&](WindowsFileIdentity& v) { return identity(v); });
    };
    const auto opt_state = [&](std::optional<WindowsPersistedObjectState>& out) {
      return nullable(out, [&](WindowsPersistedObjectState& v) { return state(v); });
    };
    // No check of seen follows, since read_transaction requires no member either: an empty object
    // gives a transaction with its defaults. The bits serve only to catch repeated keys.
    return object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "direction")) {
        bit = 1u << 0;
        return nullable(t.direction, [&](WindowsTransactionDirection& v) { return named(v, direction_from_text); });
      }
      // Not wrapped in nullable: a null subphase ends the quick path, and the strict reader then
      // reports it.
      if (manifest_same_key(key, "subphase")) return bit = 1u << 1, named(t.subphase, subphase_from_text);
      if (manifest_same_key(key, "stagingLeaf")) return bit = 1u << 2, opt_text(t.staging_leaf);
      if (manifest_same_key(key, "stagingIdentity")) return bit = 1u << 3, opt_identity(t.staging_identity);
      if (manifest_same_key(key, "backupLeaf")) return bit = 1u << 4, opt_text(t.backup_leaf);
      if (manifest_same_key(key, "backupIdentity")) return bit = 1u << 5, opt_identity(t.backup_identity);
      if (manifest_same_key(key, "installedIdentity")) return bit = 1u << 6, opt_identity(t.installed_identity);
      if (manifest_same_key(key, "displacedState")) return bit = 1u << 7, opt_state(t.displaced_state);
      if (manifest_same_key(key, "rollbackDisplacedState")) return bit = 1u << 8, opt_state(t.rollback_displaced_state);
      if (manifest_same_key(key, "installedState")) return bit = 1u << 9, opt_state(t.installed_state);
      return false;
    });
  }

  // The four required members take bits 0 to 3, so one mask can test them whatever optional
  // members are present; an optional member must not be given one of these bits.
  bool snapshot(RollbackSnapshot& s) {
    unsigned seen = 0;
    const auto opt_text = [&](std::optional<std::string>& out) {
      return nullable(out, [&](std::string& v) { return text(v); });
    };
    const auto opt_identity = [&](std::optional<WindowsFileIdentity>& out) {
      return nullable(out, [&](WindowsFileIdentity& v) { return identity(v); });
    };
    const bool ok = object(seen, [&](std::string_view key, unsigned& bit) {
      if (manifest_same_key(key, "target")) return bit = 1u << 0, text(s.target);
      if (manifest_same_key(key, "existed")) return bit = 1u << 1, boolean(s.existed);
      if (manifest_same_key(key, "bytes")) return bit = 1u << 2, unsigned_integer(s.bytes);
      if (manifest_same_key(key, "readonly")) return bit = 1u << 3, boolean(s.readonly);
      if (manifest_same_key(key, "contentSha256")) return bit = 1u << 4, opt_text(s.content_sha256);
      if (manifest_same_key(key, "postEffectSha256")) return bit = 1u << 5, opt_text(s.post_effect_sha256);
      if (manifest_same_key(key, "snapshotFile")) return bit = 1u << 6, opt_text(s.snapshot_file);
      if (manifest_same_key(key, "daclSha256")) return bit = 1u << 7, opt_text(s.dacl_sha256);
      if (manifest_same_key(key, "daclDescriptor")) {
        bit = 1u << 8;
        return nullable(s.dacl_descriptor, [&](std::vector<std::uint8_t>& v) { return bytes(v); });
      }
      if (manifest_same_key(key, "daclProtected"))
        return bit = 1u << 9, nullable(s.dacl_protected, [&](bool& v) { return boolean(v); });
      if (manifest_same_key(key, "parentIdentity")) return bit = 1u << 10, opt_identity(s.parent_identity);
      if (manifest_same_key(key, "originalIdentity")) return bit = 1u << 11, opt_identity(s.original_identity);
      if (manifest_same_key(key, "basicInfo")) {
        bit = 1u << 12;
        return nullable(s.basic_info, [&](WindowsBasicInfo& v) { return basic_info(v); });
      }
      if (manifest_same_key(key, "streams")) {
        bit = 1u << 13;
        // null leaves the inventory absent, while [] gives one that is present and empty, the same
        // distinction the writer makes.
        return nullable(s.streams, [&](std::vector<WindowsStreamDigest>& v) { return streams(v); });
      }
      if (manifest_same_key(key, "windowsTransaction")) {
        bit = 1u << 14;
        return nullable(s.windows_transaction, [&](WindowsTransactionState& v) { return transaction(v); });
      }
      return false;
    });
    return ok && (seen & 15u) == 15u;  // target, existed, bytes and readonly are required
  }
};

}  // namespace

// The label comes first, then each id behind a NUL. The NUL keeps the borders visible, as long as
// no id holds one itself: "ab" with "c" and "a" with "bc" hash different bytes. Label, separator
// and order are all part of the digest, so a change to any of them no longer matches digests made
// before.
std::string rollback_scope_digest(const RollbackScopeEnvelope& scope) {
  std::string bytes(kRollbackScopeLabel);
  for (const std::string* id : {&scope.tenant_id, &scope.device_id, &scope.turn_id}) {
    bytes.push_back('\0');
    bytes += *id;
  }
  return sha256_hex_text(bytes);
}

// Indexes without a range check, so the value must be a declared enumerator. Both readers meet
// this, as they store only what operation_from_text found.
std::string_view operation_text(RollbackOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}
// The inverse of operation_text for every listed name, and none for other texts.
std::optional<RollbackOperation> operation_from_text(std::string_view text) {
  return enum_from<RollbackOperation>(kOperationNames, text);
}
// The same precondition as for operation_text: the value is used directly as a position.
std::string_view phase_text(RollbackPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::optional<RollbackPhase> phase_from_text(std::string_view text) {
  return enum_from<RollbackPhase>(kPhaseNames, text);
}

// Fails only through finish, when some text in the record is not valid UTF-8. Neither the phase
// nor the indices are checked against the targets; the record is written as it stands.
Result<std::string> render_rollback_manifest(const RollbackManifest& m) {
  ManifestWriter w;
  w.open('{');
  w.member("version").number(std::uint64_t{m.version});
  w.member("reference").text(m.reference);
  w.member("scopeSha256").text(m.scope_sha256);
  w.member("scope").open('{');
  w.member("tenantId").text(m.scope.tenant_id);
  w.member("deviceId").text(m.scope.device_id);
  w.member("turnId").text(m.scope.turn_id);
  w.close('}');
  w.member("operation").text(operation_text(m.operation));
  w.member("createdAtMs").number(m.created_at_ms);
  w.member("expiresAtMs").number(m.expires_at_ms);
  w.member("targets").open('[');
  // element runs while the arguments are worked out, so the comma and indentation are in place
  // before the snapshot's opening brace.
  for (const auto& target : m.targets) write_manifest_snapshot(w.element(), target);
  w.close(']');
  w.member("phase").text(phase_text(m.phase));
  w.member("appliedTargets").open('[');
  for (const std::uint64_t index : m.applied_targets) w.element().number(index);
  w.close(']');
  w.close('}');
  // The cast to an rvalue is what permits the call to finish; w must not be used after it.
  return std::move(w).finish();
}

// Checks only that the text is strict JSON with an object at the top. Members are left alone, so a
// header can still be read from a record whose other members would be refused.
Result<Json> parse_rollback_manifest(std::string_view text) {
  auto json = ZORVIK_TRY(parse_json_strict(text));
  if (!json.is_object()) {
    return fail(tool_error_parse(fmt::format("expected the manifest object, found {}",
                                             json_kind_name(json.type(), JsonKindWords::integer_or_fraction))));
  }
  return json;
}

// Expects an object, as parse_rollback_manifest gives it. Reading stops at the first failure in
// this order, so a bad version is reported before anything else. Members it does not know are
// ignored, where the quick reader gives up.
Result<RollbackManifest> rollback_manifest_from_json(const Json& v) {
  RollbackManifest m;
  m.version = ZORVIK_TRY(required_member(v, "version", read_u32));
  m.reference = ZORVIK_TRY(required_member(v, "reference", read_text));
  m.scope_sha256 = ZORVIK_TRY(required_member(v, "scopeSha256", read_text));
  m.scope = ZORVIK_TRY(required_member(v, "scope", read_scope));
  m.operation = ZORVIK_TRY(required_member(v, "operation", read_operation));
  m.created_at_ms = ZORVIK_TRY(required_member(v, "createdAtMs", read_u64));
  m.expires_at_ms = ZORVIK_TRY(required_member(v, "expiresAtMs", read_u64));
  m.targets = ZORVIK_TRY(required_member(v, "targets", read_targets));
  // phase and appliedTargets may be absent and then keep the record's defaults, but null is an
  // error for both, unlike the optional members of a snapshot.
  if (const Json* phase = member(v, "phase")) m.phase = ZORVIK_TRY(read_phase(*phase, "phase"));
  if (const Json* applied = member(v, "appliedTargets")) {
    m.applied_targets = ZORVIK_TRY(read_indices(*applied, "appliedTargets"));
  }
  return m;
}

// None says only that the text is outside the quick form, not that it is damaged; a negative time
// or an escaped character is enough. The partly filled record is dropped here.
std::optional<RollbackManifest> quick_read_rollback_manifest(std::string_view text) {
  RollbackManifest manifest;
  if (!ManifestQuickReader(text).read(manifest)) return std::nullopt;
  return manifest;
}

Result<RollbackManifest> read_rollback_manifest(std::string_view text) {
  // The quick reader gives no reason for a refusal, so the text is read again from the start: the
  // strict reader either accepts the wider form or words the error.
  if (auto quick = quick_read_rollback_manifest(text)) return std::move(*quick);
  Json v;
  v = ZORVIK_TRY(parse_rollback_manifest(text));
  return rollback_manifest_from_json(v);
}

// Asks for two members only, so it still identifies a record that rollback_manifest_from_json
// refuses for some other member.
Result<RollbackManifestHeader> rollback_manifest_header_from_json(const Json& v) {
  RollbackManifestHeader header;
  header.version = ZORVIK_TRY(required_member(v, "version", read_u32));
  header.reference = ZORVIK_TRY(required_member(v, "reference", read_text));
  return header;
}

Result<RollbackManifestHeader> read_rollback_manifest_header(std::string_view text) {
  Json v;
  // Goes through the JSON value because the quick reader demands a full record. The text must
  // therefore be valid JSON to its end, even though just two members are used.
  v = ZORVIK_TRY(parse_rollback_manifest(text));
  return rollback_manifest_header_from_json(v);
}

}  // namespace zorvik::files
