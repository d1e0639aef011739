#include "core/files/manifest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"

namespace zorvik::files {

namespace {

constexpr std::array<std::string_view, 5> kOperationNames{"write", "edit", "move_overwrite", "binary_write", "batch"};
constexpr std::array<std::string_view, 6> kPhaseNames{"snapshotted", "prepared",  "applying",
                                                      "committed",   "restoring", "restored"};

template <typename Enum, std::size_t N>
std::optional<Enum> enum_from(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<Enum>(it - names.begin());
}

// ---- writing ----

OrderedJson bytes_json(std::span<const std::uint8_t> bytes) {
  OrderedJson out = OrderedJson::array();
  for (const std::uint8_t byte : bytes) out.push_back(byte);
  return out;
}

OrderedJson identity_json(const WindowsFileIdentity& identity) {
  OrderedJson out = OrderedJson::object();
  out["volumeSerialNumber"] = identity.volume_serial_number;
  out["fileId"] = bytes_json(identity.file_id);
  return out;
}

OrderedJson basic_info_json(const WindowsBasicInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["creationTime"] = info.creation_time;
  out["lastAccessTime"] = info.last_access_time;
  out["lastWriteTime"] = info.last_write_time;
  out["changeTime"] = info.change_time;
  out["fileAttributes"] = info.file_attributes;
  return out;
}

OrderedJson streams_json(const std::vector<WindowsStreamDigest>& streams) {
  OrderedJson out = OrderedJson::array();
  for (const auto& stream : streams) {
    OrderedJson one = OrderedJson::object();
    one["name"] = stream.name;
    one["bytes"] = stream.bytes;
    one["sha256"] = stream.sha256;
    out.push_back(std::move(one));
  }
  return out;
}

OrderedJson state_json(const WindowsPersistedObjectState& state) {
  OrderedJson out = OrderedJson::object();
  out["identity"] = identity_json(state.identity);
  out["contentSha256"] = state.content_sha256;
  out["daclDescriptor"] = bytes_json(state.dacl_descriptor);
  out["daclProtected"] = state.dacl_protected;
  out["daclSha256"] = state.dacl_sha256;
  out["basicInfo"] = basic_info_json(state.basic_info);
  out["streams"] = streams_json(state.streams);
  return out;
}

template <typename T, typename F>
OrderedJson or_null(const std::optional<T>& value, F write) {
  return value ? write(*value) : OrderedJson(nullptr);
}

OrderedJson transaction_json(const WindowsTransactionState& t) {
  OrderedJson out = OrderedJson::object();
  out["direction"] = t.direction ? OrderedJson(std::string(direction_text(*t.direction))) : OrderedJson(nullptr);
  out["subphase"] = std::string(subphase_text(t.subphase));
  out["stagingLeaf"] = json_or_null(t.staging_leaf);
  out["stagingIdentity"] = or_null(t.staging_identity, identity_json);
  out["backupLeaf"] = json_or_null(t.backup_leaf);
  out["backupIdentity"] = or_null(t.backup_identity, identity_json);
  out["installedIdentity"] = or_null(t.installed_identity, identity_json);
  out["displacedState"] = or_null(t.displaced_state, state_json);
  out["rollbackDisplacedState"] = or_null(t.rollback_displaced_state, state_json);
  out["installedState"] = or_null(t.installed_state, state_json);
  return out;
}

OrderedJson snapshot_json(const RollbackSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["target"] = s.target;
  out["existed"] = s.existed;
  out["bytes"] = s.bytes;
  out["contentSha256"] = json_or_null(s.content_sha256);
  out["postEffectSha256"] = json_or_null(s.post_effect_sha256);
  out["snapshotFile"] = json_or_null(s.snapshot_file);
  out["readonly"] = s.readonly;
  out["daclSha256"] = json_or_null(s.dacl_sha256);
  out["daclDescriptor"] = or_null(s.dacl_descriptor, [](const std::vector<std::uint8_t>& b) { return bytes_json(b); });
  out["daclProtected"] = json_or_null(s.dacl_protected);
  out["parentIdentity"] = or_null(s.parent_identity, identity_json);
  out["originalIdentity"] = or_null(s.original_identity, identity_json);
  out["basicInfo"] = or_null(s.basic_info, basic_info_json);
  out["streams"] = or_null(s.streams, streams_json);
  out["windowsTransaction"] = or_null(s.windows_transaction, transaction_json);
  return out;
}

// ---- reading ----

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  return fail(tool_error_parse(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected,
                                           json_kind_name(got.type(), JsonKindWords::integer_or_fraction))));
}

std::unexpected<Error> bad_value(std::string_view key, std::string_view why) {
  return fail(tool_error_parse(fmt::format("invalid value for field `{}`: {}", key, why)));
}

// The error of a nested record, behind the name of the member that holds it.
std::unexpected<Error> inside(std::string_view where, Error e) {
  e.message = fmt::format("{}: {}", where, e.message);
  return fail(std::move(e));
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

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
  if (wide > std::numeric_limits<std::uint32_t>::max()) return bad_value(key, "out of range for 32 bits");
  return static_cast<std::uint32_t>(wide);
}

Result<std::int64_t> read_i64(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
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

Result<std::vector<std::uint8_t>> read_bytes(const Json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array of bytes", v);
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const Json& element : v) {
    std::uint64_t byte = 0;
    byte = ZORVIK_TRY(read_u64(element, key));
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
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto value = ZORVIK_TRY(read(*v, key));
  return std::optional<T>(std::move(value));
}

Result<void> need_object(const Json& v, std::string_view key) {
  if (!v.is_object()) return wrong_type(key, "an object", v);
  return {};
}

Result<WindowsFileIdentity> read_identity(const Json& v, std::string_view key) {
  ZORVIK_TRY(need_object(v, key));
  auto read = [&]() -> Result<WindowsFileIdentity> {
    WindowsFileIdentity identity;
    identity.volume_serial_number = ZORVIK_TRY(required_member(v, "volumeSerialNumber", read_u64));
    std::vector<std::uint8_t> id;
    id = ZORVIK_TRY(required_member(v, "fileId", read_bytes));
    if (id.size() != identity.file_id.size()) return bad_value("fileId", "expected exactly 16 bytes");
    std::copy(id.begin(), id.end(), identity.file_id.begin());
    return identity;
  };
  auto identity = read();
  if (!identity) return inside(key, identity.error());
  return identity;
}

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

Result<WindowsTransactionDirection> read_direction(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto direction = direction_from_text(text);
  if (!direction) return bad_value(key, fmt::format("unknown direction {}", json_quote(text)));
  return *direction;
}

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

Result<RollbackOperation> read_operation(const Json& v, std::string_view key) {
  std::string text;
  text = ZORVIK_TRY(read_text(v, key));
  const auto operation = operation_from_text(text);
  if (!operation) return bad_value(key, fmt::format("unknown operation {}", json_quote(text)));
  return *operation;
}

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
    ZORVIK_TRY(need_object(v[i], where));
    auto snapshot = read_snapshot(v[i], where);
    if (!snapshot) return inside(where, snapshot.error());
    out.push_back(std::move(*snapshot));
  }
  return out;
}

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

}  // namespace

std::string rollback_scope_digest(const RollbackScopeEnvelope& scope) {
  std::string bytes(kRollbackScopeLabel);
  for (const std::string* id : {&scope.tenant_id, &scope.device_id, &scope.turn_id}) {
    bytes.push_back('\0');
    bytes += *id;
  }
  return sha256_hex_text(bytes);
}

std::string_view operation_text(RollbackOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}
std::optional<RollbackOperation> operation_from_text(std::string_view text) {
  return enum_from<RollbackOperation>(kOperationNames, text);
}
std::string_view phase_text(RollbackPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::optional<RollbackPhase> phase_from_text(std::string_view text) {
  return enum_from<RollbackPhase>(kPhaseNames, text);
}

Result<std::string> render_rollback_manifest(const RollbackManifest& m) {
  OrderedJson out = OrderedJson::object();
  out["version"] = m.version;
  out["reference"] = m.reference;
  out["scopeSha256"] = m.scope_sha256;
  OrderedJson scope = OrderedJson::object();
  scope["tenantId"] = m.scope.tenant_id;
  scope["deviceId"] = m.scope.device_id;
  scope["turnId"] = m.scope.turn_id;
  out["scope"] = std::move(scope);
  out["operation"] = std::string(operation_text(m.operation));
  out["createdAtMs"] = m.created_at_ms;
  out["expiresAtMs"] = m.expires_at_ms;
  OrderedJson targets = OrderedJson::array();
  for (const auto& target : m.targets) targets.push_back(snapshot_json(target));
  out["targets"] = std::move(targets);
  out["phase"] = std::string(phase_text(m.phase));
  OrderedJson applied = OrderedJson::array();
  for (const std::uint64_t index : m.applied_targets) applied.push_back(index);
  out["appliedTargets"] = std::move(applied);
  return json_text_strict(out, JsonStyle::pretty);
}

Result<Json> parse_rollback_manifest(std::string_view text) {
  auto json = ZORVIK_TRY(parse_json_strict(text));
  if (!json.is_object()) {
    return fail(tool_error_parse(fmt::format("expected the manifest object, found {}",
                                             json_kind_name(json.type(), JsonKindWords::integer_or_fraction))));
  }
  return json;
}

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
  if (const Json* phase = member(v, "phase")) m.phase = ZORVIK_TRY(read_phase(*phase, "phase"));
  if (const Json* applied = member(v, "appliedTargets")) {
    m.applied_targets = ZORVIK_TRY(read_indices(*applied, "appliedTargets"));
  }
  return m;
}

Result<RollbackManifest> read_rollback_manifest(std::string_view text) {
  Json v;
  v = ZORVIK_TRY(parse_rollback_manifest(text));
  return rollback_manifest_from_json(v);
}

Result<RollbackManifestHeader> rollback_manifest_header_from_json(const Json& v) {
  RollbackManifestHeader header;
  header.version = ZORVIK_TRY(required_member(v, "version", read_u32));
  header.reference = ZORVIK_TRY(required_member(v, "reference", read_text));
  return header;
}

Result<RollbackManifestHeader> read_rollback_manifest_header(std::string_view text) {
  Json v;
  v = ZORVIK_TRY(parse_rollback_manifest(text));
  return rollback_manifest_header_from_json(v);
}

namespace {

// Reads the summary's members off the text in one pass, building nothing else: every other
// value is stepped over (strings, numbers, literals, nested objects and arrays) and checked only
// for its shape. A captured member must be plain (no escapes), so that what is compared is what
// the strict reader would read.
class SummaryScan {
 public:
  explicit SummaryScan(std::string_view text) : text_(text) {}

  Result<RollbackManifestSummary> run() {
    space();
    if (!peek('{')) return refuse("expected the manifest object");
    ++at_;
    std::set<std::string_view> seen;
    ZORVIK_TRY(members([&](std::string_view key) -> Result<void> {
      if (!seen.insert(key).second) return refuse("member `" + std::string(key) + "` is given twice");
      return top_member(key);
    }));
    space();
    if (at_ != text_.size()) return malformed();
    for (const char* member : {"version", "reference", "phase", "expiresAtMs", "scope"}) {
      if (!seen.contains(member)) return refuse(fmt::format("missing field `{}`", member));
    }
    if (!tenant_ || !device_) {
      return refuse(fmt::format("missing field `scope.{}`", tenant_ ? "deviceId" : "tenantId"));
    }
    return std::move(summary_);
  }

 private:
  static constexpr int kMaxDepth = 64;

  std::unexpected<Error> refuse(std::string why) const { return fail(tool_error_parse(std::move(why))); }
  std::unexpected<Error> malformed() const {
    return refuse(fmt::format("the manifest is not well-formed JSON at byte {}", at_));
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string at `at_`; `plain` tells whether it held no escape.
  Result<std::string_view> string(bool& plain) {
    if (!peek('"')) return malformed();
    const std::size_t begin = ++at_;
    plain = true;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') return text_.substr(begin, at_++ - begin);
      if (c < 0x20) return malformed();
      if (c == '\\') {
        plain = false;
        if (++at_ >= text_.size()) return malformed();
        const char e = text_[at_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (at_ + k >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_ + k])))
              return malformed();
          }
          at_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return malformed();
        }
      }
      ++at_;
    }
    return malformed();
  }

  // A plain string member's value, valid UTF-8.
  Result<std::string> plain_text(std::string_view where) {
    if (!peek('"')) return refuse(fmt::format("invalid type for field `{}`", where));
    bool plain = true;
    auto raw = ZORVIK_TRY(string(plain));
    if (!plain || !unicode::is_valid_utf8(raw)) return refuse(fmt::format("field `{}` is not a plain text", where));
    return std::string(raw);
  }

  // An unsigned integer member's value: digits only, no leading zero, within 64 bits.
  Result<std::uint64_t> unsigned_number(std::string_view where) {
    const auto wrong = [&] { return refuse(fmt::format("invalid type for field `{}`", where)); };
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return wrong();
    if (text_[at_] == '0' && at_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_ + 1]))) {
      return malformed();
    }
    std::uint64_t value = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return wrong();
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return wrong();
    return value;
  }

  Result<void> number() {
    if (peek('-')) ++at_;
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return malformed();
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    const auto digits = [&]() -> Result<void> {
      if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) return malformed();
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
      return {};
    };
    if (peek('.')) {
      ++at_;
      ZORVIK_TRY(digits());
    }
    if (peek('e') || peek('E')) {
      ++at_;
      if (peek('+') || peek('-')) ++at_;
      ZORVIK_TRY(digits());
    }
    return {};
  }

  // The members of the object whose "{" was just read, each key handed to `each` with `at_`
  // on its value, which `each` reads.
  template <typename Each>
  Result<void> members(const Each& each) {
    space();
    if (peek('}')) {
      ++at_;
      return {};
    }
    for (;;) {
      space();
      bool plain = true;
      auto key = ZORVIK_TRY(string(plain));
      if (!plain) return refuse("a member name holds an escape");
      space();
      if (!peek(':')) return malformed();
      ++at_;
      space();
      ZORVIK_TRY(each(key));
      space();
      if (peek(',')) {
        ++at_;
        continue;
      }
      if (peek('}')) {
        ++at_;
        return {};
      }
      return malformed();
    }
  }

  Result<void> skip(int depth) {
    if (depth > kMaxDepth) return refuse("the manifest nests too deeply");
    if (at_ >= text_.size()) return malformed();
    switch (text_[at_]) {
      case '"': {
        bool plain = true;
        ZORVIK_TRY(string(plain));
        return {};
      }
      case '{':
        ++at_;
        return members([&](std::string_view) { return skip(depth + 1); });
      case '[':
        ++at_;
        space();
        if (peek(']')) {
          ++at_;
          return {};
        }
        for (;;) {
          space();
          ZORVIK_TRY(skip(depth + 1));
          space();
          if (peek(',')) {
            ++at_;
            continue;
          }
          if (peek(']')) {
            ++at_;
            return {};
          }
          return malformed();
        }
      case 't':
        return literal("true") ? Result<void>() : malformed();
      case 'f':
        return literal("false") ? Result<void>() : malformed();
      case 'n':
        return literal("null") ? Result<void>() : malformed();
      default:
        return number();
    }
  }

  Result<void> top_member(std::string_view key) {
    if (key == "version") {
      auto value = ZORVIK_TRY(unsigned_number("version"));
      if (value > std::numeric_limits<std::uint32_t>::max()) return refuse("invalid type for field `version`");
      summary_.version = static_cast<std::uint32_t>(value);
    } else if (key == "expiresAtMs") {
      summary_.expires_at_ms = ZORVIK_TRY(unsigned_number("expiresAtMs"));
    } else if (key == "reference") {
      summary_.reference = ZORVIK_TRY(plain_text("reference"));
    } else if (key == "phase") {
      auto text = ZORVIK_TRY(plain_text("phase"));
      const auto phase = phase_from_text(text);
      if (!phase) return refuse("invalid value for field `phase`");
      summary_.phase = *phase;
    } else if (key == "scope") {
      if (!peek('{')) return refuse("invalid type for field `scope`");
      ++at_;
      std::set<std::string_view> seen;
      return members([&](std::string_view name) -> Result<void> {
        if (!seen.insert(name).second) return refuse("member `scope." + std::string(name) + "` is given twice");
        if (name == "tenantId") {
          summary_.tenant_id = ZORVIK_TRY(plain_text("scope.tenantId"));
          tenant_ = true;
        } else if (name == "deviceId") {
          summary_.device_id = ZORVIK_TRY(plain_text("scope.deviceId"));
          device_ = true;
        } else {
          return skip(2);
        }
        return {};
      });
    } else {
      return skip(1);
    }
    return {};
  }

  std::string_view text_;
  std::size_t at_ = 0;
  RollbackManifestSummary summary_;
  bool tenant_ = false;
  bool device_ = false;
};

}  // namespace

Result<RollbackManifestSummary> scan_rollback_manifest(std::string_view text) { return SummaryScan(text).run(); }

}  // namespace zorvik::files
