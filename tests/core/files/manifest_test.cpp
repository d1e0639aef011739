// The text of an undo record: the writer's exact layout (golden texts), the reader's rules for
// members, defaults, widths and nulls, and the scope digest's fixed label.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/files/manifest.h"
#include "core/files/manifest_fixture.h"

namespace zorvik::files {
namespace {

// Opened as binary so that line ends arrive unchanged. A file that cannot be opened gives an empty
// text, which makes the comparison fail instead of passing unnoticed.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/tests/core/files/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives an identity as it stands after its key: the opening brace has no indentation, the lines
// inside are set deeper than `indent`, and no comma or newline follows the closing brace, so the
// caller adds them.
std::string identity_lines(std::string_view indent, std::uint64_t volume, std::uint8_t first) {
  std::string out = "{\n";
  out += std::string(indent) + "  \"volumeSerialNumber\": " + std::to_string(volume) + ",\n";
  out += std::string(indent) + "  \"fileId\": [\n";
  for (int i = 0; i < 16; ++i) {
    // With `first` 1 the list is 1 to 8 and then eight zeros, the inode's bytes from the lowest
    // up. The sixteenth entry has no comma.
    out += std::string(indent) + "    " + std::to_string(i < 8 ? first + i : 0) + (i < 15 ? ",\n" : "\n");
  }
  out += std::string(indent) + "  ]\n" + std::string(indent) + "}";
  return out;
}

// The writer's layout as the JSON library's pretty printer gives it, built the way the writer was
// first written: the reference the direct writer is held to.
OrderedJson reference_bytes(std::span<const std::uint8_t> bytes) {
  // Created as an array, so that an empty sequence is written as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const std::uint8_t byte : bytes) out.push_back(byte);
  return out;
}

// Members appear in the text in the order they are assigned. That order is part of the layout
// being compared, here and in the functions below, so the assignments cannot be rearranged freely.
OrderedJson reference_identity(const WindowsFileIdentity& identity) {
  OrderedJson out = OrderedJson::object();
  out["volumeSerialNumber"] = identity.volume_serial_number;
  out["fileId"] = reference_bytes(identity.file_id);
  return out;
}

OrderedJson reference_basic_info(const WindowsBasicInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["creationTime"] = info.creation_time;
  out["lastAccessTime"] = info.last_access_time;
  out["lastWriteTime"] = info.last_write_time;
  out["changeTime"] = info.change_time;
  out["fileAttributes"] = info.file_attributes;
  return out;
}

OrderedJson reference_streams(const std::vector<WindowsStreamDigest>& streams) {
  // An object without streams still has a list, so the loop may add nothing and the result is [].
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

// One persisted state nests the identity, the basic info and the streams, and reuses their
// functions, so that the same shape is expected wherever a state occurs.
OrderedJson reference_state(const WindowsPersistedObjectState& state) {
  OrderedJson out = OrderedJson::object();
  out["identity"] = reference_identity(state.identity);
  out["contentSha256"] = state.content_sha256;
  out["daclDescriptor"] = reference_bytes(state.dacl_descriptor);
  out["daclProtected"] = state.dacl_protected;
  out["daclSha256"] = state.dacl_sha256;
  out["basicInfo"] = reference_basic_info(state.basic_info);
  out["streams"] = reference_streams(state.streams);
  return out;
}

// Keeps an absent member in the text as null and runs `write` only on a value that exists. Absent
// and empty stay apart this way: no stream list gives null, an empty one gives [].
template <typename T, typename F>
OrderedJson reference_or_null(const std::optional<T>& value, F write) {
  return value ? write(*value) : OrderedJson(nullptr);
}

// The direction may be absent and then becomes null. The subphase is not optional, so it is
// written as a word even when nothing has begun.
OrderedJson reference_transaction(const WindowsTransactionState& t) {
  OrderedJson out = OrderedJson::object();
  out["direction"] = t.direction ? OrderedJson(std::string(direction_text(*t.direction))) : OrderedJson(nullptr);
  out["subphase"] = std::string(subphase_text(t.subphase));
  out["stagingLeaf"] = json_or_null(t.staging_leaf);
  out["stagingIdentity"] = reference_or_null(t.staging_identity, reference_identity);
  out["backupLeaf"] = json_or_null(t.backup_leaf);
  out["backupIdentity"] = reference_or_null(t.backup_identity, reference_identity);
  out["installedIdentity"] = reference_or_null(t.installed_identity, reference_identity);
  out["displacedState"] = reference_or_null(t.displaced_state, reference_state);
  out["rollbackDisplacedState"] = reference_or_null(t.rollback_displaced_state, reference_state);
  out["installedState"] = reference_or_null(t.installed_state, reference_state);
  return out;
}

// Writes all members of a target whether or not the file existed. For a new file most of them come
// out as null, which the fixed layout test below spells out.
OrderedJson reference_snapshot(const RollbackSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["target"] = s.target;
  out["existed"] = s.existed;
  out["bytes"] = s.bytes;
  out["contentSha256"] = json_or_null(s.content_sha256);
  out["postEffectSha256"] = json_or_null(s.post_effect_sha256);
  out["snapshotFile"] = json_or_null(s.snapshot_file);
  out["readonly"] = s.readonly;
  out["daclSha256"] = json_or_null(s.dacl_sha256);
  out["daclDescriptor"] =
      reference_or_null(s.dacl_descriptor, [](const std::vector<std::uint8_t>& b) { return reference_bytes(b); });
  out["daclProtected"] = json_or_null(s.dacl_protected);
  out["parentIdentity"] = reference_or_null(s.parent_identity, reference_identity);
  out["originalIdentity"] = reference_or_null(s.original_identity, reference_identity);
  out["basicInfo"] = reference_or_null(s.basic_info, reference_basic_info);
  out["streams"] = reference_or_null(s.streams, reference_streams);
  out["windowsTransaction"] = reference_or_null(s.windows_transaction, reference_transaction);
  return out;
}

// Puts a whole record together and returns a Result, because rendering can fail on a text that is
// not UTF-8.
Result<std::string> reference_rendering(const RollbackManifest& m) {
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
  for (const auto& target : m.targets) targets.push_back(reference_snapshot(target));
  out["targets"] = std::move(targets);
  out["phase"] = std::string(phase_text(m.phase));
  OrderedJson applied = OrderedJson::array();
  for (const std::uint64_t index : m.applied_targets) applied.push_back(index);
  out["appliedTargets"] = std::move(applied);
  // The strict form reports such a text as an error instead of replacing bytes. That failure is
  // half of the comparison: the direct writer has to refuse the same records.
  return json_text_strict(out, JsonStyle::pretty);
}

// Records whose every member is drawn at random: texts of every kind of byte the escapes and the
// UTF-8 check tell apart, absent and present optional members, containers empty and full, and
// integers at both ends of their widths.
class RandomManifests {
 public:
  // The seed decides the whole run, so the record number in a failure message is enough to meet
  // the same record again with the same build.
  explicit RandomManifests(std::uint64_t seed) : random_(seed) {}

  RollbackManifest next() {
    // Only a starting point: the lines below replace its members one after the other, so the
    // result need not make sense as an undo record. Its digests, for instance, are arbitrary
    // texts.
    RollbackManifest m = test::existing_file_manifest("/home/owner/report.txt", true);
    m.version = static_cast<std::uint32_t>(number());
    m.reference = text();
    m.scope_sha256 = text();
    m.scope = {text(), text(), text()};
    // Draws the values 0 to 4. An operation added after them is not met here until the bound is
    // raised, and the same holds for the phase's 6.
    m.operation = static_cast<RollbackOperation>(random_() % 5);
    m.created_at_ms = number();
    m.expires_at_ms = number();
    // Without this the fixture's own target would stay first in each record, and an empty target
    // list would not occur.
    m.targets.clear();
    // Zero, one or two targets cover the empty list, a single entry and the comma between entries.
    for (std::uint64_t n = random_() % 3; n > 0; --n) m.targets.push_back(snapshot());
    m.phase = static_cast<RollbackPhase>(random_() % 6);
    m.applied_targets.clear();
    for (std::uint64_t n = random_() % 3; n > 0; --n) m.applied_targets.push_back(number());
    return m;
  }

 private:
  bool coin() { return random_() % 2 == 0; }
  // A quarter of the draws is zero and a quarter the largest 64-bit value. The rest are shifted
  // right by 0 to 63 bits, which gives numbers of every length; unshifted, nearly all of them
  // would have 19 or 20 digits.
  std::uint64_t number() {
    switch (random_() % 4) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<std::uint64_t>::max();
      default:
        return random_() >> (random_() % 64);
    }
  }
  // The largest unsigned value turns into -1 and any draw with its top bit set turns negative, so
  // minus signs are tested along with the digits.
  std::int64_t signed_number() { return static_cast<std::int64_t>(number()); }
  std::string text() {
    // Plain ASCII, the escaped characters, DEL, well-formed UTF-8 of two to four bytes, and
    // (rarely) bytes that are not UTF-8: a lone continuation byte, a truncated sequence, an
    // overlong form, a surrogate.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "/home/owner",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    std::string(1, '\0'),
                                                    "\x01",
                                                    "\x08",
                                                    "\t",
                                                    "\n",
                                                    "\x0b",
                                                    "\x0c",
                                                    "\r",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xef\xbf\xbd"};
    // The last entry would decode to 0x110000, one above the highest code point, although its
    // bytes have the form of a four-byte sequence.
    static const std::vector<std::string> broken = {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    std::string out;
    // Up to five pieces, possibly none, so the empty text is among the results and escapes meet
    // plain bytes on either side.
    for (std::uint64_t n = random_() % 6; n > 0; --n) out += pieces[random_() % pieces.size()];
    // Kept rare because one bad text makes the whole record unwritable and a record holds at least
    // five texts. The `+ 1` allows the end as a place and avoids a division by zero for an empty
    // text. The place may fall inside a character, which splits it.
    if (random_() % 40 == 0) out.insert(random_() % (out.size() + 1), broken[random_() % broken.size()]);
    return out;
  }
  // Zero to three arbitrary bytes. They do not have to form a descriptor, since only the rendered
  // texts are compared.
  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> out(random_() % 4);
    for (auto& b : out) b = static_cast<std::uint8_t>(random_());
    return out;
  }
  WindowsFileIdentity identity() {
    WindowsFileIdentity id;
    id.volume_serial_number = number();
    for (auto& b : id.file_id) b = static_cast<std::uint8_t>(random_());
    return id;
  }
  WindowsBasicInfo basic_info() {
    // The values go to the members by position. A member added in the middle of the struct needs
    // its draw at the same place, or the later values move to the wrong members.
    return {signed_number(), signed_number(), signed_number(), signed_number(), static_cast<std::uint32_t>(number())};
  }
  std::vector<WindowsStreamDigest> streams() {
    std::vector<WindowsStreamDigest> out;
    for (std::uint64_t n = random_() % 3; n > 0; --n) out.push_back({text(), number(), text()});
    return out;
  }
  // Filled by position as well, and the braces fix the order of the draws from left to right.
  WindowsPersistedObjectState state() { return {identity(), text(), bytes(), coin(), text(), basic_info(), streams()}; }
  // T stands only in the return type, so callers have to name it. The coin is drawn first and
  // `make` runs only for a present value, so an absent member uses up one number.
  template <typename T, typename F>
  std::optional<T> maybe(F make) {
    if (coin()) return std::nullopt;
    return make();
  }
  WindowsTransactionState transaction() {
    WindowsTransactionState t;
    t.direction =
        maybe<WindowsTransactionDirection>([&] { return static_cast<WindowsTransactionDirection>(random_() % 2); });
    // Bounded by the shared count, so a subphase that the count takes in is drawn without a change
    // here, unlike the bounds written as plain numbers.
    t.subphase = static_cast<WindowsTransactionSubphase>(random_() % kSubphaseCount);
    t.staging_leaf = maybe<std::string>([&] { return text(); });
    t.staging_identity = maybe<WindowsFileIdentity>([&] { return identity(); });
    t.backup_leaf = maybe<std::string>([&] { return text(); });
    t.backup_identity = maybe<WindowsFileIdentity>([&] { return identity(); });
    t.installed_identity = maybe<WindowsFileIdentity>([&] { return identity(); });
    t.displaced_state = maybe<WindowsPersistedObjectState>([&] { return state(); });
    t.rollback_displaced_state = maybe<WindowsPersistedObjectState>([&] { return state(); });
    t.installed_state = maybe<WindowsPersistedObjectState>([&] { return state(); });
    return t;
  }
  // Members are drawn independently, so combinations occur that no real operation produces, such
  // as a file that did not exist but has a transaction. Rendering has to treat each member by
  // itself.
  RollbackSnapshot snapshot() {
    RollbackSnapshot s;
    s.target = text();
    s.existed = coin();
    s.bytes = number();
    s.content_sha256 = maybe<std::string>([&] { return text(); });
    s.post_effect_sha256 = maybe<std::string>([&] { return text(); });
    s.snapshot_file = maybe<std::string>([&] { return text(); });
    s.readonly = coin();
    s.dacl_sha256 = maybe<std::string>([&] { return text(); });
    s.dacl_descriptor = maybe<std::vector<std::uint8_t>>([&] { return bytes(); });
    s.dacl_protected = maybe<bool>([&] { return coin(); });
    s.parent_identity = maybe<WindowsFileIdentity>([&] { return identity(); });
    s.original_identity = maybe<WindowsFileIdentity>([&] { return identity(); });
    s.basic_info = maybe<WindowsBasicInfo>([&] { return basic_info(); });
    s.streams = maybe<std::vector<WindowsStreamDigest>>([&] { return streams(); });
    s.windows_transaction = maybe<WindowsTransactionState>([&] { return transaction(); });
    return s;
  }

  // One generator feeds all draws, so an added, removed or moved draw changes the records that
  // come after it.
  std::mt19937_64 random_;
};

// Holds the direct writer to the library's text, first for the fixtures and then for random
// records. A record may be written or refused, but both ways must decide alike.
TEST(RollbackManifestText, WriterGivesTheJsonLibrarysPrettyTextForEveryRecord) {
  for (const RollbackManifest& fixture :
       {test::new_file_manifest("/home/owner/a.txt"), test::existing_file_manifest("/home/owner/report.txt", false),
        test::existing_file_manifest("/home/owner/report.txt", true)}) {
    // Compares the whole results, so a refusal on one side only would fail as well.
    EXPECT_EQ(render_rollback_manifest(fixture), reference_rendering(fixture));
  }
  RandomManifests manifests(20261220);
  int refused = 0;
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) {
    const RollbackManifest m = manifests.next();
    const auto direct = render_rollback_manifest(m);
    const auto reference = reference_rendering(m);
    // The message is built only when the two disagree. Then exactly one side has an error, and the
    // condition asks that side for it; asking the side that holds a value would be undefined.
    ASSERT_EQ(direct.has_value(), reference.has_value())
        << "record " << i << ": " << (direct ? reference.error().message : direct.error().message);
    if (!direct) {
      // Only the code is fixed for a refusal; the two messages may differ.
      EXPECT_EQ(direct.error().code, "json_write");
      ++refused;
      continue;
    }
    ASSERT_EQ(*direct, *reference) << "record " << i;
  }
  // Both kinds were met: texts the writer refuses and texts it writes.
  EXPECT_GT(refused, 0);
  // Fewer than 1500 refusals leave at least half of the records for the comparison of texts. If
  // bad bytes became more frequent in text(), this bound would show it.
  EXPECT_LT(refused, kRecords / 2);
}

// The known digests pin the label, the order of the identifiers and the way they are joined.
// Joined without separators, "ab", "c", "d" and "a", "bc", "d" would both be "abcd" and share one
// digest.
TEST(RollbackManifestText, ScopeDigestHashesTheFixedLabelAndTheThreeIdentifiers) {
  EXPECT_EQ(kRollbackScopeLabel, "zorvik-rb-scope-2");
  EXPECT_EQ(rollback_scope_digest({"tenant-1", "device-1", "turn-1"}),
            "9ed016fec1f93ed8dee7760bb86c8abb00fdb8f6d9b3327a05a07e7091e0c9fa");
  // Only the last character of the turn differs from the case above, and the whole digest changes.
  EXPECT_EQ(rollback_scope_digest({"tenant-1", "device-1", "turn-2"}),
            "97109c7ffa45d593d3a95a87a1ddcf796c785596ea4ad5fa2e574dbe15bd27b5");
  // The separators keep identifiers from sliding into each other.
  EXPECT_NE(rollback_scope_digest({"ab", "c", "d"}), rollback_scope_digest({"a", "bc", "d"}));
}

TEST(RollbackManifestText, NewFileRecordIsWrittenInTheFixedLayout) {
  // The quotes in the name have to be escaped in the text and come back as plain quotes when it is
  // read.
  const RollbackManifest manifest = test::new_file_manifest("/home/owner/notes \"a\".txt");
  // Absent members are written as null and not left out, the empty lists as [], and no newline
  // follows the last brace. The expiry is the creation time plus 86400000. The identity gets six
  // spaces, the indentation of the line its key stands on.
  const std::string expected =
      "{\n"
      "  \"version\": 2,\n"
      "  \"reference\": \"rollback-v2-0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "  \"scopeSha256\": \"9ed016fec1f93ed8dee7760bb86c8abb00fdb8f6d9b3327a05a07e7091e0c9fa\",\n"
      "  \"scope\": {\n"
      "    \"tenantId\": \"tenant-1\",\n"
      "    \"deviceId\": \"device-1\",\n"
      "    \"turnId\": \"turn-1\"\n"
      "  },\n"
      "  \"operation\": \"write\",\n"
      "  \"createdAtMs\": 1700000000000,\n"
      "  \"expiresAtMs\": 1700086400000,\n"
      "  \"targets\": [\n"
      "    {\n"
      "      \"target\": \"/home/owner/notes \\\"a\\\".txt\",\n"
      "      \"existed\": false,\n"
      "      \"bytes\": 0,\n"
      "      \"contentSha256\": null,\n"
      "      \"postEffectSha256\": null,\n"
      "      \"snapshotFile\": null,\n"
      "      \"readonly\": false,\n"
      "      \"daclSha256\": null,\n"
      "      \"daclDescriptor\": null,\n"
      "      \"daclProtected\": null,\n"
      "      \"parentIdentity\": " +
      identity_lines("      ", 2049, 1) +
      ",\n"
      "      \"originalIdentity\": null,\n"
      "      \"basicInfo\": null,\n"
      "      \"streams\": [],\n"
      "      \"windowsTransaction\": null\n"
      "    }\n"
      "  ],\n"
      "  \"phase\": \"snapshotted\",\n"
      "  \"appliedTargets\": []\n"
      "}";
  auto text = render_rollback_manifest(manifest);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, expected);
  auto read = read_rollback_manifest(*text);
  ASSERT_TRUE(read) << read.error().message;
  // Reading must give back an equal record, so the fixed layout loses nothing of it.
  EXPECT_EQ(*read, manifest);
}

TEST(RollbackManifestText, ExistingFileRecordWithAWholeTransactionMatchesItsGoldenTextAndReadsBack) {
  const RollbackManifest manifest = test::existing_file_manifest("/home/owner/report.txt", true);
  auto text = render_rollback_manifest(manifest);
  ASSERT_TRUE(text) << text.error().message;
  // Compared byte for byte, so a deliberate change of the layout or of the fixture needs the
  // golden file changed with it.
  EXPECT_EQ(*text, read_golden("manifest-existing-file.json"));
  auto read = read_rollback_manifest(*text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, manifest);
  auto again = render_rollback_manifest(*read);
  ASSERT_TRUE(again);
  // Writing the record that was read has to give the same text again. This would reveal a member
  // lost in reading even if the comparison of records passed over it.
  EXPECT_EQ(*again, *text);
  // Reading does not care for layout or order: the compact form in reverse order reads the same.
  auto parsed = parse_ordered_json_strict(*text);
  ASSERT_TRUE(parsed);
  OrderedJson reversed = OrderedJson::object();
  // Only the outermost members change places; those inside `scope` and `targets` keep their order.
  for (auto it = parsed->rbegin(); it != parsed->rend(); ++it) reversed[it.key()] = it.value();
  // White space after the closing brace is accepted, whereas any other trailing character is
  // refused in the whole text test below.
  auto compact = read_rollback_manifest(json_text(reversed) + " \n\t");
  ASSERT_TRUE(compact) << compact.error().message;
  EXPECT_EQ(*compact, manifest);
}

TEST(RollbackManifestText, ReaderAppliesDefaultsSkipsUnknownMembersAndAcceptsTheOpenValues) {
  auto base = parse_ordered_json_strict(*render_rollback_manifest(test::new_file_manifest("/home/owner/a.txt")));
  ASSERT_TRUE(base);
  // `edit` changes a copy of a valid record and `check` looks only at the member concerned. That
  // the text is read at all is asserted once, in the loop.
  struct Case {
    std::string name;
    std::function<void(OrderedJson&)> edit;
    std::function<void(const RollbackManifest&)> check;
  };
  const std::vector<Case> cases = {
      {"no phase or journal", [](OrderedJson& j) { j.erase("phase"), j.erase("appliedTargets"); },
       [](const RollbackManifest& m) {
         // A missing phase means the earliest one and a missing journal an empty one. A null in
         // either place is refused, as the next test shows.
         EXPECT_EQ(m.phase, RollbackPhase::snapshotted);
         EXPECT_TRUE(m.applied_targets.empty());
       }},
      {"unknown members anywhere",
       [](OrderedJson& j) {
         // Members the reader does not know are skipped at the top and inside a target, whatever
         // their value.
         j["future"] = {{"x", {1, 2}}}, j["targets"][0]["extra"] = nullptr;
       },
       [](const RollbackManifest& m) { EXPECT_EQ(m.targets.size(), 1u); }},
      {"optional members left out",
       [](OrderedJson& j) { j["targets"][0].erase("windowsTransaction"), j["targets"][0].erase("contentSha256"); },
       [](const RollbackManifest& m) { EXPECT_FALSE(m.targets[0].windows_transaction); }},
      {"empty transaction object",
       [](OrderedJson& j) { j["targets"][0]["windowsTransaction"] = OrderedJson::object(); },
       [](const RollbackManifest& m) {
         // An empty object is a transaction that is present, unlike null, and its subphase falls
         // back to `none`. The ASSERT leaves only this lambda, which is enough to keep the lines
         // below from using an absent value.
         ASSERT_TRUE(m.targets[0].windows_transaction);
         EXPECT_FALSE(m.targets[0].windows_transaction->direction);
         EXPECT_EQ(m.targets[0].windows_transaction->subphase, WindowsTransactionSubphase::none);
       }},
      {"null direction",
       [](OrderedJson& j) {
         // For the direction, null and absence mean the same. The subphase has no such choice: it
         // may be missing but not null.
         j["targets"][0]["windowsTransaction"] = {{"direction", nullptr}, {"subphase", "staged"}};
       },
       [](const RollbackManifest& m) { EXPECT_FALSE(m.targets[0].windows_transaction->direction); }},
      {"negative signed time",
       [](OrderedJson& j) {
         // The times are signed, so -5 is a value. The attributes are unsigned and 4294967295 is
         // the largest that fits 32 bits; the next test refuses the number after it.
         j["targets"][0]["basicInfo"] = {{"creationTime", -5},
                                         {"lastAccessTime", 0},
                                         {"lastWriteTime", 0},
                                         {"changeTime", 0},
                                         {"fileAttributes", 4294967295u}};
       },
       [](const RollbackManifest& m) {
         EXPECT_EQ(m.targets[0].basic_info->creation_time, -5);
         EXPECT_EQ(m.targets[0].basic_info->file_attributes, 4294967295u);
       }},
      {"version 3 reads", [](OrderedJson& j) { j["version"] = 3; },
       [](const RollbackManifest& m) { EXPECT_EQ(m.version, 3u); }},
      {"applying is a phase", [](OrderedJson& j) { j["phase"] = "applying"; },
       [](const RollbackManifest& m) { EXPECT_EQ(m.phase, RollbackPhase::applying); }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh copy, so the edits do not add up.
    OrderedJson edited = *base;
    c.edit(edited);
    auto read = read_rollback_manifest(json_text(edited, JsonStyle::pretty));
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    c.check(*read);
  }
}

// Each case breaks one rule in an otherwise valid record, so the message can come only from that
// rule. Messages inside nested objects start with the path to them, outermost first.
TEST(RollbackManifestText, ReaderRefusesEachBrokenRuleNamingTheMember) {
  auto base = parse_ordered_json_strict(*render_rollback_manifest(test::new_file_manifest("/home/owner/a.txt")));
  ASSERT_TRUE(base);
  // The return type is spelled out because a plain `auto` would return a copy, and the edits made
  // through it would be lost.
  const auto target = [](OrderedJson& j) -> OrderedJson& { return j["targets"][0]; };
  struct Case {
    std::function<void(OrderedJson&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](OrderedJson& j) { j["phase"] = nullptr; }, "invalid type for field `phase`: expected a string, found null"},
      {[](OrderedJson& j) { j["appliedTargets"] = nullptr; },
       "invalid type for field `appliedTargets`: expected an array, found null"},
      {[](OrderedJson& j) { j["phase"] = "Prepared"; }, "invalid value for field `phase`: unknown phase \"Prepared\""},
      {[](OrderedJson& j) { j["operation"] = "WRITE"; },
       "invalid value for field `operation`: unknown operation \"WRITE\""},
      {[](OrderedJson& j) { j["createdAtMs"] = -1; },
       "invalid value for field `createdAtMs`: a negative value for an unsigned integer"},
      {[](OrderedJson& j) { j["createdAtMs"] = 1.5; },
       "invalid type for field `createdAtMs`: expected an unsigned integer, found a fractional number"},
      {[](OrderedJson& j) { j["version"] = 4294967296ULL; },
       "invalid value for field `version`: out of range for 32 bits"},
      {[](OrderedJson& j) { j["reference"] = nullptr; },
       "invalid type for field `reference`: expected a string, found null"},
      {[](OrderedJson& j) { j.erase("scopeSha256"); }, "missing field `scopeSha256`"},
      {[](OrderedJson& j) { j["scope"].erase("turnId"); }, "scope: missing field `turnId`"},
      {[](OrderedJson& j) {
         // The first entry is valid, so the refusal shows that later entries of the list are
         // checked too. The message names the list and not the position.
         j["appliedTargets"] = {0, -1};
       },
       "invalid value for field `appliedTargets`: a negative value for an unsigned integer"},
      {[&](OrderedJson& j) { target(j).erase("readonly"); }, "targets[0]: missing field `readonly`"},
      {[&](OrderedJson& j) {
         // A list with the values in member order is not taken for a target: members are found by
         // name only.
         target(j) = OrderedJson::array({"/home/owner/a.txt", false});
       },
       "invalid type for field `targets[0]`: expected an object, found an array"},
      {[&](OrderedJson& j) { target(j)["bytes"] = -1; },
       "targets[0]: invalid value for field `bytes`: a negative value for an unsigned integer"},
      {[&](OrderedJson& j) { target(j)["parentIdentity"]["fileId"].erase(0); },
       "targets[0]: parentIdentity: invalid value for field `fileId`: expected exactly 16 bytes"},
      {[&](OrderedJson& j) { target(j)["parentIdentity"]["fileId"].push_back(0); },
       "targets[0]: parentIdentity: invalid value for field `fileId`: expected exactly 16 bytes"},
      {[&](OrderedJson& j) { target(j)["parentIdentity"]["fileId"][3] = 256; },
       "targets[0]: parentIdentity: invalid value for field `fileId`: a byte above 255"},
      {[&](OrderedJson& j) { target(j)["parentIdentity"]["fileId"][3] = -1; },
       "targets[0]: parentIdentity: invalid value for field `fileId`: a negative value for an unsigned integer"},
      {[&](OrderedJson& j) { target(j)["daclDescriptor"] = "AQID"; },
       "targets[0]: invalid type for field `daclDescriptor`: expected an array of bytes, found a string"},
      {[&](OrderedJson& j) {
         // The direction is valid here, so the refusal belongs to the subphase. Leaving it out
         // would have been accepted as `none`.
         target(j)["windowsTransaction"] = {{"direction", "forward"}, {"subphase", nullptr}};
       },
       "targets[0]: windowsTransaction: invalid type for field `subphase`: expected a string, found null"},
      {[&](OrderedJson& j) {
         // Words are matched with their exact case, as for the phase and the operation above.
         target(j)["windowsTransaction"] = {{"direction", "Forward"}};
       },
       "targets[0]: windowsTransaction: invalid value for field `direction`: unknown direction \"Forward\""},
      {[&](OrderedJson& j) {
         // 4294967296 is the first number that does not fit 32 bits. The other four members are
         // there so that none of them is reported as missing first.
         target(j)["basicInfo"] = {{"creationTime", 0},
                                   {"lastAccessTime", 0},
                                   {"lastWriteTime", 0},
                                   {"changeTime", 0},
                                   {"fileAttributes", 4294967296ULL}};
       },
       "targets[0]: basicInfo: invalid value for field `fileAttributes`: out of range for 32 bits"},
      {[&](OrderedJson& j) {
         // A negative number is reported for its sign and not as out of range, the same wording
         // the other unsigned members use.
         target(j)["basicInfo"] = {{"creationTime", 0},
                                   {"lastAccessTime", 0},
                                   {"lastWriteTime", 0},
                                   {"changeTime", 0},
                                   {"fileAttributes", -1}};
       },
       "targets[0]: basicInfo: invalid value for field `fileAttributes`: a negative value for an unsigned integer"},
      {[&](OrderedJson& j) {
         // The outer braces make a list with one stream. The path in the message counts from zero,
         // as it does for targets.
         target(j)["streams"] = {{{"name", "s"}, {"bytes", 1}}};
       },
       "targets[0]: streams[0]: missing field `sha256`"},
  };
  for (const Case& c : cases) {
    OrderedJson edited = *base;
    c.edit(edited);
    const std::string text = json_text(edited, JsonStyle::pretty);
    auto read = read_rollback_manifest(text);
    ASSERT_FALSE(read) << c.message;
    // Code and wording are compared together, so rewording a message in the reader means changing
    // it here.
    EXPECT_EQ(read.error(), (Error{"parse", c.message}));
  }
}

TEST(RollbackManifestText, WholeTextRulesAndTheHeaderView) {
  const std::string text = *render_rollback_manifest(test::new_file_manifest("/home/owner/a.txt"));
  // An empty message marks a case in which only the code is checked: trailing text and an empty
  // input. The other two have a fixed wording.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {text + "x", ""},
      {"[" + text + "]", "expected the manifest object, found an array"},
      {"{\"version\": 2, \"version\": 2}", "duplicate field `version`"},
      {"", ""},
  };
  for (const auto& [bad, message] : refused) {
    auto read = read_rollback_manifest(bad);
    ASSERT_FALSE(read) << bad.substr(0, 40);
    EXPECT_EQ(read.error().code, "parse");
    if (!message.empty()) {
      EXPECT_EQ(read.error().message, message);
    }
  }
  // The version stands last but one and a member is unknown, which the header view accepts. The
  // full reader refuses the same text at `scopeSha256`, so the header can still be read where the
  // record as a whole cannot.
  const std::string header_only = "{\"reference\": \"rollback-v2-x\", \"version\": 3, \"other\": [1]}";
  auto header = read_rollback_manifest_header(header_only);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(*header, (RollbackManifestHeader{3, "rollback-v2-x"}));
  EXPECT_EQ(read_rollback_manifest(header_only).error().message, "missing field `scopeSha256`");
  // For its two members the header view keeps the full reader's rules: both are required and the
  // version may not be negative.
  EXPECT_EQ(read_rollback_manifest_header("{\"version\": 2}").error().message, "missing field `reference`");
  EXPECT_EQ(read_rollback_manifest_header("{\"version\": -2, \"reference\": \"r\"}").error().message,
            "invalid value for field `version`: a negative value for an unsigned integer");
}

// The record as the strict reader alone reads it.
Result<RollbackManifest> strictly_read_manifest(std::string_view text) {
  // Two steps can refuse, first the parsing of the text and then the reading of the members.
  // Either error is passed on, so callers see one result.
  auto parsed = parse_rollback_manifest(text);
  if (!parsed) return fail(parsed.error());
  return rollback_manifest_from_json(*parsed);
}

// What the quick path read that the strict reader did not read alike; empty when they agree or
// the quick path declined.
std::string quick_read_difference(const std::string& text) {
  auto quick = quick_read_rollback_manifest(text);
  // Declining is no difference, because the strict reader then decides. This also means that an
  // empty answer does not prove the quick path was taken; tests that need to know ask it directly.
  if (!quick) return {};
  auto strict = strictly_read_manifest(text);
  // The serious case: a record accepted here would get past a rule that the strict reader
  // enforces.
  if (!strict) return "quick path read a text the strict reader refuses: " + strict.error().message;
  if (!(*quick == *strict)) return "quick path read another manifest than the strict reader";
  return {};
}

// Checks three groups: the writer's own texts, which have to be taken; texts that have to be
// declined; and variations that have to be taken and read alike.
TEST(RollbackManifestText, QuickPathReadsTheWritersFormAndDeclinesTheRestToTheStrictReader) {
  const auto existing = *render_rollback_manifest(test::existing_file_manifest("/home/owner/report.txt", true));
  const auto fresh = *render_rollback_manifest(test::new_file_manifest("/home/owner/a.txt"));
  for (const std::string* text : {&existing, &fresh}) {
    auto quick = quick_read_rollback_manifest(*text);
    // Agreement alone would also hold if the quick path declined everything, so for the writer's
    // own texts success is required.
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, *strictly_read_manifest(*text));
  }
  // Each of these the strict reader reads (or refuses) on its own: the quick path stays out.
  auto base = *parse_ordered_json_strict(existing);
  // Starts from a copy of the parsed record and renders it in the writer's pretty style, so the
  // edit is what sets the text apart from one that is taken.
  const auto edited = [&](const std::function<void(OrderedJson&)>& edit) {
    OrderedJson j = base;
    edit(j);
    return json_text(j, JsonStyle::pretty);
  };
  // The list mixes texts the strict reader accepts, such as an unknown member or a time of -5,
  // with texts it refuses, such as a byte of 256 or the operation "Edit". Among the numbers,
  // 9223372036854775808 is one more than a signed 64-bit time can hold. The last two are a record
  // without its closing brace and one with a character after it.
  const std::vector<std::string> declined = {
      "\xEF\xBB\xBF" + existing,
      existing + std::string(1, '\0'),
      edited([](OrderedJson& j) { j["future"] = 1; }),
      edited([](OrderedJson& j) { j["targets"][0]["target"] = "/home/owner/r\xC3\xA9port.txt"; }),
      edited([](OrderedJson& j) { j["targets"][0]["target"] = "/home/owner/\"quoted\".txt"; }),
      edited([](OrderedJson& j) { j["targets"][0]["basicInfo"]["creationTime"] = -5; }),
      edited([](OrderedJson& j) { j["createdAtMs"] = 18446744073709551615ULL; }),
      edited([](OrderedJson& j) { j["phase"] = nullptr; }),
      edited([](OrderedJson& j) { j["targets"][0]["readonly"] = nullptr; }),
      edited([](OrderedJson& j) { j["targets"][0]["windowsTransaction"]["subphase"] = nullptr; }),
      edited([](OrderedJson& j) { j["targets"][0]["parentIdentity"]["fileId"].push_back(0); }),
      edited([](OrderedJson& j) { j["targets"][0]["daclDescriptor"][0] = 256; }),
      edited([](OrderedJson& j) { j["version"] = 4294967296ULL; }),
      edited([](OrderedJson& j) { j["targets"][0]["basicInfo"]["lastWriteTime"] = 9223372036854775808ULL; }),
      edited([](OrderedJson& j) { j["operation"] = "Edit"; }),
      "{\"version\": 2, \"version\": 2}",
      existing.substr(0, existing.size() - 1),
      existing + "x",
  };
  for (const std::string& text : declined) {
    // Only the start of the text is printed, in a form that shows unprintable bytes, since a whole
    // record would bury the message.
    EXPECT_FALSE(quick_read_rollback_manifest(text)) << testing::PrintToString(text.substr(0, 60));
  }
  // Both forms of an optional member, members in another order, other white space.
  const std::vector<std::string> read = {
      edited([](OrderedJson& j) { j["targets"][0]["windowsTransaction"]["direction"] = nullptr; }),
      edited([](OrderedJson& j) { j["targets"][0].erase("streams"), j.erase("phase"), j.erase("appliedTargets"); }),
      edited([](OrderedJson& j) {
        // Rebuilds the object from its last member to its first, which moves `version` to the end,
        // so the quick path cannot rely on the order.
        OrderedJson reversed = OrderedJson::object();
        for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
        j = reversed;
      }),
      json_text(base) + " \r\n\t",
  };
  for (const std::string& text : read) {
    // Has to come before the comparison, which would give an empty answer for a declined text and
    // so pass without having compared anything.
    ASSERT_TRUE(quick_read_rollback_manifest(text)) << testing::PrintToString(text.substr(0, 60));
    EXPECT_EQ(quick_read_difference(text), "");
  }
}

// Bytes that change what a reader sees.
constexpr char kManifestMutationText[] = "{}[]:,\"\\ \n\t0123456789-.eEtrufalsn\x00\xC3\xA9";
// The size is passed because the list holds a NUL, at which a view made from the pointer alone
// would end. The `- 1` leaves out the terminator that the array adds.
constexpr std::string_view kManifestMutationBytes(kManifestMutationText, sizeof kManifestMutationText - 1);

// Makes small random changes to valid records and requires that whatever the quick path still
// reads, the strict reader reads alike. Which of the two handles a text does not matter, only that
// they do not contradict each other.
TEST(RollbackManifestText, QuickPathAgreesWithTheStrictReaderOnMutatedManifests) {
  const std::vector<std::string> seeds = {
      *render_rollback_manifest(test::existing_file_manifest("/home/owner/report.txt", true)),
      *render_rollback_manifest(test::existing_file_manifest("/home/owner/report.txt", false)),
      *render_rollback_manifest(test::new_file_manifest("/home/owner/a.txt")),
  };
  // A fixed seed, so that a failing mutation comes back on the next run of the same build.
  std::mt19937_64 random(20261220);
  int quick = 0;
  constexpr int kMutations = 6000;
  for (int i = 0; i < kMutations; ++i) {
    // Takes the three records in turn, 2000 mutations for each.
    std::string text = seeds[static_cast<std::size_t>(i) % seeds.size()];
    // One to three changes per text: enough for them to act together, few enough that many texts
    // stay readable.
    const int steps = 1 + static_cast<int>(random() % 3);
    // An earlier step may have erased everything, and choosing a position takes a remainder by the
    // size, which must not be zero.
    for (int step = 0; step < steps && !text.empty(); ++step) {
      const std::size_t at = random() % text.size();
      const char byte = kManifestMutationBytes[random() % kManifestMutationBytes.size()];
      switch (random() % 6) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        case 2:
          // One to four bytes; near the end `erase` removes only what is left.
          text.erase(at, 1 + random() % 4);
          break;
        case 3: {
          // A piece of the text again elsewhere: repeated members, brackets and numbers.
          const std::size_t from = random() % text.size();
          // Copies 1 to 48 bytes, cut to what remains after `from`. `substr` makes its own copy
          // first, so inserting it into the same text is well defined.
          text.insert(at, text.substr(from, std::min<std::size_t>(1 + random() % 48, text.size() - from)));
          break;
        }
        case 4:
          // A digit changed where there is one: the values that keep the text readable.
          if (text[at] >= '0' && text[at] <= '9') text[at] = static_cast<char>('0' + random() % 10);
          break;
        default:
          // Between members this changes nothing for a reader. Inside a string a space becomes
          // part of the value and a newline makes the JSON invalid, so both readers have to notice
          // where they are.
          text.insert(at, random() % 2 == 0 ? " " : "\n");
          break;
      }
    }
    const std::string difference = quick_read_difference(text);
    // Stops at the first difference and prints the whole text, so that it can be turned into a
    // case of its own.
    ASSERT_EQ(difference, "") << "mutation " << i << ": " << testing::PrintToString(text);
    // Asks the quick path again, because the difference is empty both when the readers agree and
    // when the quick path declined.
    quick += quick_read_rollback_manifest(text) ? 1 : 0;
  }
  // Both ways are taken: a good share of the mutations stays in the writer's form.
  EXPECT_GT(quick, kMutations / 10);
  // With the bound before it, between 601 and 5999 texts must be taken. At zero the comparison
  // would have checked nothing; at 6000 no mutation would have led to declining.
  EXPECT_LT(quick, kMutations);
}

}  // namespace
}  // namespace zorvik::files
