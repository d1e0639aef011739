#include "core/foundation/device_identity.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/identity_record_reader.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::foundation {

namespace {

using platform::io_error_text;

Error error(std::string_view code, std::string message) { return tool_error_with_message(code, std::move(message)); }

std::string url64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes, base64::Form::url_unpadded); }

// The file's exact text: pretty JSON, two-space indent, no line break at the end.
SecretString identity_text(const WrittenIdentity& ids, const DeviceKeyPair& pair, std::uint64_t created_at_ms) {
  SecretString seed(url64(pair.seed));
  SecretString text;
  std::string& out = text.mutable_value();
  out.reserve(256);
  out += "{\n  \"version\": 1,\n  \"deviceId\": \"";
  out += ids.device_id;
  out += "\",\n  \"publicKey\": \"";
  out += ids.public_key;
  out += "\",\n  \"privateKey\": \"";
  out += seed.view();
  out += "\",\n  \"createdAtMs\": ";
  out += std::to_string(created_at_ms);
  out += "\n}";
  return text;
}

// Keeps a decoded seed only as long as it is needed.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { secure_wipe(bytes); }
};

Result<DeviceIdentity> identity_from_seed_text(std::string_view private_key, std::string_view device_id,
                                               std::string_view public_key) {
  auto decoded = ZORVIK_TRY(decode_identity_key(private_key));
  WipedBytes seed{std::move(decoded)};
  if (seed.bytes.size() != 32) {
    return fail(error("identity_key_shape", "strict device identity requires a 32-byte Ed25519 seed"));
  }
  DeviceIdentity identity;
  identity.key_pair = keypair_from_seed(std::span<const std::uint8_t, 32>(seed.bytes.data(), 32));
  identity.device_id = device_id_from_public_key(identity.key_pair.public_key);
  identity.public_key = url64(identity.key_pair.public_key);
  if (identity.device_id != device_id || identity.public_key != public_key) {
    return fail(error("identity_key_mismatch", "strict device identity metadata does not match its signing key"));
  }
  return identity;
}

struct TolerantFields {
  std::uint64_t version = 0;
  std::string device_id;
  SecretString private_key;
};

Result<TolerantFields> tolerant_fields(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "device identity"));
  auto version = ZORVIK_TRY(json_field::u64(value, "version"));
  if (version > 0xFFFF'FFFFu) return fail(tool_error_parse("invalid value for field `version`: expected u32"));
  auto device_id = ZORVIK_TRY(json_field::string(value, "deviceId"));
  ZORVIK_TRY(json_field::string(value, "publicKey"));
  auto private_key = ZORVIK_TRY(json_field::string(value, "privateKey"));
  ZORVIK_TRY(json_field::u64(value, "createdAtMs"));
  return TolerantFields{version, std::move(device_id), SecretString(std::move(private_key))};
}

// The looser reading used only when a file appeared between two looks at the path.
Result<void> read_tolerant(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return fail(error("io", "read " + path.string() + ": " + io_error_text(text.error())));
  const SecretString owned(std::move(*text));
  auto parsed = parse_json_strict(owned.view());
  if (!parsed) return fail(error("parse", "parse " + path.string() + ": " + parsed.error().message));
  auto fields = tolerant_fields(*parsed);
  if (parsed->is_object() && parsed->contains("privateKey") && (*parsed)["privateKey"].is_string()) {
    secure_wipe((*parsed)["privateKey"].get_ref<std::string&>());
  }
  if (!fields) return fail(error("parse", "parse " + path.string() + ": " + fields.error().message));
  if (fields->version != 1) {
    return fail(error("schema", "unknown identity schema version " + std::to_string(fields->version)));
  }
  auto decoded = ZORVIK_TRY(decode_identity_key(fields->private_key.view()));
  WipedBytes seed{std::move(decoded)};
  if (seed.bytes.size() != 32) {
    return fail(
        error("key_shape", "expected 32-byte ed25519 secret key, got " + std::to_string(seed.bytes.size()) + " bytes"));
  }
  const DeviceKeyPair pair = keypair_from_seed(std::span<const std::uint8_t, 32>(seed.bytes.data(), 32));
  if (device_id_from_public_key(pair.public_key) != fields->device_id) {
    return fail(error("identity_key_mismatch", "Windows device identity metadata does not match its signing key"));
  }
  return {};
}

}  // namespace

DeviceKeyPair::~DeviceKeyPair() { sodium_memzero(seed.data(), seed.size()); }

Result<std::filesystem::path> require_home_dir() {
  auto home = home_dir();
  if (!home) return fail(error("env", "HOME / USERPROFILE not set"));
  return *home;
}

std::filesystem::path device_identity_path(const std::filesystem::path& home) {
  return home / kDataFolderName / kIdentityFileName;
}

DeviceKeyPair generate_device_keypair() {
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  DeviceKeyPair pair = keypair_from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return pair;
}

namespace {

// Public keys derived lately from their seeds. Deriving one is a scalar multiplication, and a turn
// reads and checks the same identity about eleven times and signs with it several times more.
// An entry names its seed by a digest under a key made at random for this process, so what is
// kept says nothing about the seed. A few entries, oldest out.
struct DerivedPublicKey {
  std::array<std::uint8_t, crypto_generichash_BYTES> seed_digest{};
  std::array<std::uint8_t, 32> public_key{};
};
constexpr std::size_t kDerivedKeysKept = 4;
static_assert(crypto_sign_SECRETKEYBYTES == 64, "the library's signing key is the seed and its public key");

struct DerivedPublicKeys {
  std::mutex lock;
  std::array<std::uint8_t, crypto_generichash_KEYBYTES> digest_key{};
  std::vector<DerivedPublicKey> kept;
  DerivedPublicKeys() {
    ensure_crypto_ready();
    randombytes_buf(digest_key.data(), digest_key.size());
  }
};

DerivedPublicKeys& derived_public_keys() {
  static auto* keys = new DerivedPublicKeys;
  return *keys;
}

std::array<std::uint8_t, 32> public_key_of_seed(std::span<const std::uint8_t, 32> seed) {
  DerivedPublicKeys& keys = derived_public_keys();
  std::array<std::uint8_t, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(), seed.data(), seed.size(), keys.digest_key.data(),
                     keys.digest_key.size());
  {
    std::lock_guard lock(keys.lock);
    for (const DerivedPublicKey& k : keys.kept) {
      if (sodium_memcmp(k.seed_digest.data(), digest.data(), digest.size()) == 0) return k.public_key;
    }
  }
  DerivedPublicKey derived{.seed_digest = digest};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(derived.public_key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  std::lock_guard lock(keys.lock);
  if (keys.kept.size() >= kDerivedKeysKept) keys.kept.erase(keys.kept.begin());
  keys.kept.push_back(derived);
  return derived.public_key;
}

}  // namespace

DeviceKeyPair keypair_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_crypto_ready();
  DeviceKeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  pair.public_key = public_key_of_seed(seed);
  return pair;
}

std::string device_id_from_public_key(std::span<const std::uint8_t, 32> public_key) {
  return hex_lower(sha256(std::span<const std::uint8_t>(public_key)));
}

Result<std::vector<std::uint8_t>> decode_identity_key(std::string_view text) {
  std::string last_error;
  for (auto form : {base64::Form::url_unpadded, base64::Form::standard_unpadded, base64::Form::standard}) {
    auto bytes = base64::decode(text, form);
    if (bytes) return std::move(*bytes);
    last_error = bytes.error().message;
  }
  return fail(error("decode", "base64 decode: " + last_error));
}

Result<WrittenIdentity> write_device_identity(const std::filesystem::path& path, const DeviceKeyPair& pair) {
  WrittenIdentity ids{device_id_from_public_key(pair.public_key), url64(pair.public_key)};
  const SecretString text = identity_text(ids, pair, now_unix_ms());
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_private_directories(parent); !made) {
      return fail(error("io", "create_dir " + parent.string() + ": " + io_error_text(made.error())));
    }
  }
  if (auto written = create_once(path, text.view()); !written) {
    const std::string_view code = written.error().code;
    if (code == kCreateFailed) return fail(error("identity_acl_failed", written.error().message));
    if (code == kExists)
      return fail(error("identity_acl_failed", "create protected identity: " + written.error().message));
    return fail(error("io", "write " + path.string() + ": " + written.error().message));
  }
  return ids;
}

Result<DeviceIdentity> read_device_identity_strict(const std::filesystem::path& path) {
  auto handle = platform::open_identity_handle(path);
  if (!handle) return fail(error("device_acl_unverified", handle.error().message));
  // Kind and size only: the handle's owner and access were checked as it was opened.
  auto facts = platform::stat_descriptor(*handle);
  if (!facts) return fail(error("io", "inspect strict device identity: " + io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > kStrictSizeLimit) {
    return fail(error("identity_path_untrusted", "device identity must be a bounded regular file"));
  }
  auto read = platform::read_at_most(*handle, kStrictSizeLimit + 1);
  handle->close();
  if (!read) return fail(error("io", "read strict device identity: " + io_error_text(read.error())));
  const SecretString text(std::move(*read));
  if (!unicode::is_valid_utf8(text.view())) {
    return fail(error("io", "read strict device identity: stream did not contain valid UTF-8"));
  }
  if (text.view().size() > kStrictSizeLimit) {
    return fail(error("identity_path_untrusted", "device identity exceeded the strict size limit while reading"));
  }
  auto record = ZORVIK_TRY(read_borrowed_identity(text.view()));
  if (record.version != 1) {
    return fail(error("identity_schema_unknown", "strict device identity requires schema version 1"));
  }
  return identity_from_seed_text(record.private_key, record.device_id, record.public_key);
}

Result<DeviceIdentity> load_device_identity() {
  auto home = ZORVIK_TRY(require_home_dir());
  return read_device_identity_strict(device_identity_path(home));
}

Result<std::optional<DeviceIdentity>> load_device_identity_if_present() {
  auto home = ZORVIK_TRY(require_home_dir());
  const auto path = device_identity_path(home);
  // Only "nothing at all at the path" is absence; a link or anything else is read and judged.
  auto entry = platform::describe_path(path, false);
  if (!entry && entry.error().value() == ENOENT) return std::optional<DeviceIdentity>();
  auto identity = ZORVIK_TRY(read_device_identity_strict(path));
  return std::optional<DeviceIdentity>(std::move(identity));
}

Result<DeviceIdentity> ensure_device_identity() {
  auto home = ZORVIK_TRY(require_home_dir());
  const auto path = device_identity_path(home);
  auto entry = platform::describe_path(path, false);
  if (entry) return read_device_identity_strict(path);
  if (entry.error().value() != ENOENT) {
    return fail(error("io", "inspect device identity for authority ensure: " + io_error_text(entry.error())));
  }
  if (platform::describe_path(path, true)) {
    ZORVIK_TRY(read_tolerant(path));
  } else {
    const DeviceKeyPair pair = generate_device_keypair();
    ZORVIK_TRY(write_device_identity(path, pair));
  }
  return read_device_identity_strict(path);
}

std::string sign_base64url(const DeviceKeyPair& pair, std::span<const std::uint8_t> bytes) {
  ensure_crypto_ready();
  // The signing key in the library's form is the seed followed by its public key, taken from the
  // seed itself rather than from the pair, whose fields anyone may have set.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  const std::array<std::uint8_t, 32> public_key = public_key_of_seed(pair.seed);
  std::copy(pair.seed.begin(), pair.seed.end(), secret.begin());
  std::copy(public_key.begin(), public_key.end(), secret.begin() + 32);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return url64(signature);
}

std::string sign_base64url(const DeviceKeyPair& pair, std::string_view bytes) {
  return sign_base64url(pair, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Signatures found valid lately, by their exact key, signature and message bytes. Verification is
// a pure function of those bytes, so an exact match stands for a verification done again; a turn
// checks the same standing grant several times. Small messages only, a few entries, oldest out.
struct VerifiedSignature {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
  std::string message;
};
constexpr std::size_t kVerifiedKept = 8;
constexpr std::size_t kVerifiedMessageLimit = 4096;

std::mutex& verified_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<VerifiedSignature>& verified_signatures() {
  static auto* kept = new std::vector<VerifiedSignature>;
  return *kept;
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool verified_before(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                     std::string_view message) {
  std::lock_guard lock(verified_lock());
  for (const VerifiedSignature& v : verified_signatures()) {
    if (v.message == message && equal_bytes(v.signature, signature) && equal_bytes(v.public_key, public_key))
      return true;
  }
  return false;
}

void remember_verified(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                       std::string_view message) {
  if (message.size() > kVerifiedMessageLimit) return;
  VerifiedSignature v;
  std::copy(public_key.begin(), public_key.end(), v.public_key.begin());
  std::copy(signature.begin(), signature.end(), v.signature.begin());
  v.message = std::string(message);
  std::lock_guard lock(verified_lock());
  auto& kept = verified_signatures();
  if (kept.size() >= kVerifiedKept) kept.erase(kept.begin());
  kept.push_back(std::move(v));
}

// Keys found lately to be points of the curve's main subgroup. The check is a pure function of
// the key's bytes and costs a scalar multiplication; a turn checks its own device key for each
// record it verifies. A few keys, oldest out; a key found not to be a point is never kept.
constexpr std::size_t kPointsKept = 4;

std::vector<std::array<std::uint8_t, 32>>& points_found() {
  static auto* kept = new std::vector<std::array<std::uint8_t, 32>>;
  return *kept;
}

}  // namespace

bool ed25519_key_is_curve_point(std::span<const std::uint8_t, 32> public_key) {
  {
    std::lock_guard lock(verified_lock());
    for (const auto& point : points_found())
      if (equal_bytes(point, public_key)) return true;
  }
  ensure_crypto_ready();
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return false;
  std::array<std::uint8_t, 32> point{};
  std::copy(public_key.begin(), public_key.end(), point.begin());
  std::lock_guard lock(verified_lock());
  auto& kept = points_found();
  if (kept.size() >= kPointsKept) kept.erase(kept.begin());
  kept.push_back(point);
  return true;
}

bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                           std::string_view message) {
  if (message.size() <= kVerifiedMessageLimit && verified_before(public_key, signature, message)) return true;
  ensure_crypto_ready();
  // libsodium's verifier refuses a non-canonical scalar and small-order key or R points.
  const bool valid =
      crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key.data()) == 0;
  if (valid) remember_verified(public_key, signature, message);
  return valid;
}

}  // namespace zorvik::foundation
