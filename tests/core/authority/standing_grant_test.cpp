// The standing grant: its verification rules in order, the file's bounds and trust checks, the
// no-clobber and replacing writes, the high-water that voids older grants, and the loader.
#include "core/authority/standing_grant.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "core/authority/grant_high_water.h"
#include "core/authority/grant_home.h"
#include "core/authority/standing_grant_load.h"
#include "platform/runtime.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

// Puts arbitrary bytes on disk without going through the production writer, which would refuse
// some of them. The stream is closed before the mode is set, and the mode replaces whatever the
// umask gave, so the default is exactly 0600.
void write_raw(const fs::path& path, const std::string& bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, perms);
}

// One row of the rule table: a change to a valid record and the error it must lead to. Code and
// message are both compared, so rows that share a code still tell their rules apart.
struct VerifyCase {
  const char* name;
  std::function<void(StandingGrantRecord&)> change;  // the record is signed again afterwards
  std::string code;                                  // empty: verifies
  std::string message;
  // Passed straight to verify_standing_grant. Rows about the revocation data itself set it,
  // because otherwise the record would be refused for being revoked.
  bool allow_revoked = false;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

// The fixture already brings the GoogleTest base class, so the parameter comes from
// WithParamInterface. TestWithParam would bring that base in a second time.
class StandingGrantVerify : public GrantHome, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(StandingGrantVerify, FollowsTheRulesInOrder) {
  StandingGrantRecord r = active_grant();
  GetParam().change(r);
  // Signing comes after the change. With the old signature a row that should verify would fail,
  // and a rule placed after the signature check could not be reached.
  sign_standing_grant(r, identity);
  auto verified = verify_standing_grant(r, kTenant, identity, kNow, GetParam().allow_revoked);
  if (GetParam().code.empty()) {
    ASSERT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
    EXPECT_EQ(*verified, r);
  } else {
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), tool_error_new(GetParam().code, GetParam().message));
  }
}

const auto kNoChange = [](StandingGrantRecord&) {};
// A revoked record needs both fields: the time and a tombstone that has reached the generation.
// Setting the time alone is the RevokedBelowGeneration row, which is refused as not monotonic.
const auto kRevoke = [](StandingGrantRecord& r) {
  r.revokedAtMs = kNow - 10;
  r.tombstoneGeneration = r.generation;
};

// Rows follow the order of the checks, and a record that breaks several rules reports the first.
// ScopeTwice, for example, has valid scope names and fails on uniqueness, while ScopeShape has a
// single entry and can fail on its shape alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandingGrantVerify,
    ::testing::Values(
        VerifyCase{"Active", kNoChange, "", ""},
        VerifyCase{"SchemaThree", [](auto& r) { r.schemaVersion = 3; }, "grant_schema_unknown",
                   "standing grant requires schema version 2"},
        VerifyCase{"TenantTrailingSpace", [](auto& r) { r.tenantId += " "; }, "tenant_invalid",
                   "tenant id has an invalid shape"},
        VerifyCase{"TenantTab", [](auto& r) { r.tenantId = "a\tb"; }, "tenant_invalid",
                   "tenant id has an invalid shape"},
        VerifyCase{"TenantC1Control",
                   [](auto& r) {
                     // The bytes c2 85 are the UTF-8 form of the control character U+0085. The
                     // literal is split because b is a hex digit and would otherwise be read as
                     // part of the \x85 escape.
                     r.tenantId =
                         "a\xc2\x85"
                         "b";
                   },
                   "tenant_invalid", "tenant id has an invalid shape"},
        VerifyCase{"DeviceUpperCase", [](auto& r) { r.deviceId[0] = 'A'; }, "grant_device_invalid",
                   "device id must be a lowercase SHA-256 digest"},
        VerifyCase{"UuidUpperHyphenated", [](auto& r) { r.grantId = "0B3C8F0E-5A4D-4C7E-9F21-6D2B8A1C4E53"; }, "", ""},
        VerifyCase{"UuidUrn", [](auto& r) { r.grantId = "urn:uuid:0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53"; }, "", ""},
        VerifyCase{"UuidBraced", [](auto& r) { r.grantId = "{0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53}"; }, "", ""},
        VerifyCase{"UuidSimple", [](auto& r) { r.grantId = "0b3c8f0e5a4d4c7e9f216d2b8a1c4e53"; }, "", ""},
        VerifyCase{"Uuid35Characters", [](auto& r) { r.grantId.pop_back(); }, "grant_id_invalid",
                   "standing grant id is not a UUID"},
        VerifyCase{"GenerationZero", [](auto& r) { r.generation = 0; }, "grant_generation_invalid",
                   "standing grant generation/tombstone is not monotonic"},
        VerifyCase{"ActiveWithTombstoneAtGeneration", [](auto& r) { r.tombstoneGeneration = r.generation; },
                   "grant_generation_invalid", "standing grant generation/tombstone is not monotonic"},
        VerifyCase{"RevokedBelowGeneration", [](auto& r) { r.revokedAtMs = kNow; }, "grant_generation_invalid",
                   "standing grant generation/tombstone is not monotonic"},
        VerifyCase{"ScopesEmpty", [](auto& r) { r.scopes.clear(); }, "grant_scope_invalid",
                   "standing grant scope set must be non-empty"},
        VerifyCase{"ScopeTwice",
                   [](auto& r) {
                     r.scopes = {"routine.local", "routine.local"};
                   },
                   "grant_scope_invalid", "grant scopes must be sorted and unique"},
        VerifyCase{"ScopesDescending",
                   [](auto& r) {
                     // Both names are valid, but "routine.external" sorts before "routine.local",
                     // so only their order is wrong.
                     r.scopes = {"routine.local", "routine.external"};
                   },
                   "grant_scope_invalid", "grant scopes must be sorted and unique"},
        VerifyCase{"ScopesSeven", [](auto& r) { r.scopes = {"a", "b", "c", "d", "e", "f", "g"}; },
                   "grant_scope_invalid", "grant scope set exceeds the bounded maximum"},
        VerifyCase{"ScopeShape", [](auto& r) { r.scopes = {"Routine.local"}; }, "request_scope_invalid",
                   "effect scope has an invalid shape"},
        VerifyCase{"TenantOther", [](auto& r) { r.tenantId = "someone-else"; }, "grant_tenant_mismatch",
                   "standing grant tenant does not match the active tenant"},
        VerifyCase{"DeviceOther", [](auto& r) { r.deviceId = std::string(64, 'a'); }, "grant_device_mismatch",
                   "standing grant is bound to a different device identity"},
        VerifyCase{"ScopesAscendingButUnknown",
                   [](auto& r) {
                     // These are the same two scopes in the right order, so the shape and order
                     // rules pass. What remains is that this combination is not a defined set.
                     r.scopes = {"routine.external", "routine.local"};
                   },
                   "grant_scope_invalid", "standing grant contains a scope set not defined by schema version 1"},
        VerifyCase{"IssuedOneMsAhead", [](auto& r) { r.issuedAtMs = kNow + 1; }, "grant_not_yet_valid",
                   "standing grant issue time is in the future"},
        VerifyCase{"IssuedNow", [](auto& r) { r.issuedAtMs = kNow; }, "", ""},
        VerifyCase{"RevokedRefused", kRevoke, "grant_revoked", "standing autonomy grant has been revoked"},
        VerifyCase{"RevokedAllowed", kRevoke, "", "", true},
        VerifyCase{"RevokedBeforeIssue",
                   [](auto& r) {
                     kRevoke(r);
                     // One millisecond before the issue time is enough. The row allows revoked
                     // grants, so the refusal comes from the time comparison and not from the
                     // revocation as such.
                     r.revokedAtMs = r.issuedAtMs - 1;
                   },
                   "grant_revocation_invalid", "standing grant revocation predates its issue time", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GrantHome, TheSignatureCoversEveryFieldAndIsCanonical) {
  StandingGrantRecord r = active_grant();
  StandingGrantRecord changed = r;
  // The record is still well formed and its issue time is not in the future, so nothing but the
  // signature can notice the change.
  changed.issuedAtMs -= 1;  // signed bytes changed, signature kept
  EXPECT_EQ(verify_standing_grant(changed, kTenant, identity, kNow, false).error(),
            tool_error_new("grant_signature_invalid", "grant signature verification failed"));
  changed = r;
  // The encoding is the unpadded form, so added padding is refused as malformed even though the
  // characters before it are the real signature.
  changed.signature += "==";
  EXPECT_EQ(verify_standing_grant(changed, kTenant, identity, kNow, false).error().message,
            "grant signature is not valid base64url");
  // The text is valid base64url but decodes to 63 bytes, one fewer than an Ed25519-sized signature
  // of 64, so the length rule answers before any verification.
  changed.signature = base64::encode(std::string(63, 'x'), base64::Form::url_unpadded);
  EXPECT_EQ(verify_standing_grant(changed, kTenant, identity, kNow, false).error().message,
            "grant signature has the wrong length");
  // The last character of 64 bytes carries 4 unused bits; setting one is not canonical.
  changed.signature = r.signature;
  char& last = changed.signature.back();
  last = last == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_standing_grant(changed, kTenant, identity, kNow, false).error().code, "grant_signature_invalid");
}

TEST_F(GrantHome, TheFileIsPrettyInRecordOrderAndVerifiesIndependently) {
  const StandingGrantRecord r = active_grant();
  publish(r);
  const std::string text = test::read_text_file(grant_file());
  // The 26 characters run through the first key and the indentation of the second. They fix the
  // two-space layout and the position of schemaVersion.
  EXPECT_EQ(text.substr(0, 26), "{\n  \"schemaVersion\": 2,\n  ");
  EXPECT_NE(
      text.find("\"issuedAtMs\": " + std::to_string(r.issuedAtMs) + ",\n  \"revokedAtMs\": null,\n  \"signature\""),
      std::string::npos)
      << text;
  EXPECT_EQ(test::mode_of(grant_file()), 0600u);
  // The independent check returns an empty string when it accepts the file, so a failure shows its
  // own text in the test output.
  EXPECT_EQ(python_verify("standing", grant_file()), "");
  // The revoked record replaces the active one in the same file. It has to pass the independent
  // check too, so its signature must cover the revocation fields.
  publish(revoked(r));
  EXPECT_EQ(python_verify("standing", grant_file()), "");
  auto read = read_standing_grant_file(grant_file());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, revoked(r));
}

TEST_F(GrantHome, ReadingBoundsTheFileAndRefusesExtraOrMissingKeys) {
  const StandingGrantRecord r = active_grant();
  const std::string bytes = write_standing_grant(r).value();
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else.
  // 65536 bytes are accepted and 65537 are refused, and the larger file is reported as a path
  // problem, not as a parse failure.
  write_raw(grant_file(), bytes + std::string(65536 - bytes.size(), ' '));
  ASSERT_TRUE(read_standing_grant_file(grant_file()).has_value());
  EXPECT_EQ(**read_standing_grant_file(grant_file()), r);

  write_raw(grant_file(), bytes + std::string(65537 - bytes.size(), ' '));
  EXPECT_EQ(read_standing_grant_file(grant_file()).error(),
            tool_error_new("grant_path_untrusted", "standing grant must be a bounded regular file"));

  std::string extra = bytes;
  // The key goes in before the last closing brace, which keeps the JSON valid. The failure is thus
  // about the unknown key and not about syntax.
  extra.insert(extra.rfind('}'), ",\n  \"note\": 1");
  write_raw(grant_file(), extra);
  EXPECT_EQ(read_standing_grant_file(grant_file()).error().code, "grant_parse_failed");
  EXPECT_TRUE(read_standing_grant_file(grant_file()).error().message.starts_with("parse standing grant: "));

  Json without = Json::parse(bytes);
  without.erase("signature");
  write_raw(grant_file(), without.dump());
  EXPECT_EQ(read_standing_grant_file(grant_file()).error().code, "grant_parse_failed");

  without = Json::parse(bytes);
  // revokedAtMs may be left out and then reads as not revoked, the same as the null that the
  // writer stores. The missing signature above shows that other keys are not treated this way.
  without.erase("revokedAtMs");
  write_raw(grant_file(), without.dump());
  auto active = read_standing_grant_file(grant_file());
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE((*active)->revokedAtMs.has_value());

  // The content is the valid grant again and the mode is 0640, so read access for the group is by
  // itself enough to refuse it.
  write_raw(grant_file(), bytes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_standing_grant_file(grant_file()).error().code, "grant_permissions_untrusted");

  fs::remove(grant_file());
  // A missing file is a successful read with no grant in it. Callers have to look at the optional
  // as well as at the result.
  EXPECT_EQ(read_standing_grant_file(grant_file()).value(), std::nullopt);
  // The link's target does not exist. Following it would make the grant look missing, so the link
  // must be recognised before it is followed.
  fs::create_symlink(home.path() / "elsewhere.json", grant_file());
  EXPECT_EQ(read_standing_grant_file(grant_file()).error(),
            tool_error_new("grant_path_untrusted", "standing grant must not be a symbolic link"));
}

TEST_F(GrantHome, WritesPublishOnceAndReplaceOnlyAnExistingGrant) {
  ASSERT_TRUE(ensure_authorization_directories(grant_file()).has_value());
  EXPECT_EQ(test::mode_of(state()), 0700u);
  const std::string first = write_standing_grant(active_grant(1)).value();
  const std::string second = write_standing_grant(active_grant(2)).value();

  // The last argument asks for a replacement. With no grant there to replace, the write fails and
  // must not create one.
  auto replaced = write_standing_grant_file(grant_file(), first, true);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().code, "grant_write_failed");
  EXPECT_FALSE(fs::exists(grant_file()));

  // In the mode without replacement the returned value says whether this call published the file.
  // The second call gets false, which is no error, and the first content stays.
  EXPECT_EQ(write_standing_grant_file(grant_file(), first, false).value(), true);
  EXPECT_EQ(write_standing_grant_file(grant_file(), second, false).value(), false);
  EXPECT_EQ(test::read_text_file(grant_file()), first);
  EXPECT_EQ(write_standing_grant_file(grant_file(), second, true).value(), true);
  EXPECT_EQ(test::read_text_file(grant_file()), second);
  EXPECT_EQ(test::mode_of(grant_file()), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(state()), fs::directory_iterator()), 1);

  EXPECT_EQ(write_standing_grant_file(home.path() / "grant.json", first, false).error(),
            tool_error_new("grant_path_untrusted", "standing grant path escaped the canonical storage directory"));
  StandingGrantRecord huge = active_grant();
  // The writer enforces the same kind of bound as the reader, so it does not produce a file that
  // could not be read back. The error is about size, as serializing does not judge the tenant's
  // shape first.
  huge.tenantId = std::string(70000, 'a');
  EXPECT_EQ(write_standing_grant(huge).error(),
            tool_error_new("grant_serialize_failed", "standing grant exceeds its storage bound"));
}

TEST_F(GrantHome, ALinkedStateFolderIsUntrustedForReadsAndWrites) {
  // The data folder is a real directory and just the state folder in it is a link, so the error
  // has to name that level.
  fs::create_directories(data());
  fs::create_directories(home.path() / "real-state");
  fs::create_directory_symlink(home.path() / "real-state", state());
  const auto untrusted =
      tool_error_new("grant_path_untrusted", "authorization directory " + state().string() + " is untrusted");
  EXPECT_EQ(inspect_grant_path(grant_file()).error(), untrusted);
  EXPECT_EQ(ensure_authorization_directories(grant_file()).error(), untrusted);
  // "{}" is no valid grant, but the path is judged before the content matters. The last check
  // confirms that nothing went through the link into the real folder.
  EXPECT_EQ(write_standing_grant_file(grant_file(), "{}", false).error(), untrusted);
  EXPECT_EQ(load_standing_grant(kTenant, kNow).error(), untrusted);
  EXPECT_TRUE(fs::is_empty(home.path() / "real-state"));
}

// The high-water lives outside the data folder, owner-only, and only ever grows.
TEST_F(GrantHome, TheHighWaterGrowsOnlyAndVoidsOlderGrants) {
  ASSERT_TRUE(ensure_authorization_directories(grant_file()).has_value());
  EXPECT_EQ(read_grant_high_water(kTenant, identity.device_id, identity).value(), std::nullopt);
  ASSERT_TRUE(write_grant_high_water(kTenant, identity.device_id, identity, 5, kNow - 50).has_value());
  // A lower generation does not lower the mark, and it is not an error either. The stored
  // generation stays 5 while the update time moves on to kNow - 40.
  ASSERT_TRUE(write_grant_high_water(kTenant, identity.device_id, identity, 3, kNow - 40).has_value());
  auto stored = read_grant_high_water(kTenant, identity.device_id, identity).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->deniedThroughGeneration, 5u);
  EXPECT_EQ(stored->updatedAtMs, kNow - 40);

  const fs::path folder = xdg.path() / "zorvik-studio" / "operator-authorization";
  const fs::path file = folder / grant_high_water_target(kTenant, identity.device_id);
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(python_verify("high-water", file), "");
  // The name hashes tenant and device with a zero byte between them, so that shifting characters
  // from one to the other gives a different name. The length 3 keeps that byte in the string.
  EXPECT_EQ(grant_high_water_target("t", "d"),
            "ai.quillmere.operator-authorization.high-water." + sha256_hex_text(std::string("t\0d", 3)));

  const auto rollback = tool_error_new("grant_rollback_detected",
                                       "standing grant generation is below the device-secure revocation high-water");
  // The mark covers its own generation. With 5 stored, an active grant of generation 5 is refused
  // and one of generation 6 passes.
  EXPECT_EQ(verify_standing_grant(active_grant(5), kTenant, identity, kNow, false).error(), rollback);
  EXPECT_TRUE(verify_standing_grant(active_grant(6), kTenant, identity, kNow, false).has_value());
  // A revoked grant at the mark is what a completed revocation leaves, so it has to verify when
  // revoked grants are allowed. At generation 4 it is below the mark and counts as a rollback.
  EXPECT_TRUE(verify_standing_grant(revoked(active_grant(5)), kTenant, identity, kNow, true).has_value());
  EXPECT_EQ(verify_standing_grant(revoked(active_grant(4)), kTenant, identity, kNow, true).error(), rollback);
  // Another tenant on the same device has a high-water of its own.
  StandingGrantRecord other = active_grant(1);
  other.tenantId = "other-tenant";
  // Changing the tenant invalidates the signature, so the record is signed again. Its generation 1
  // passes although the first tenant's mark is 5.
  sign_standing_grant(other, identity);
  EXPECT_TRUE(verify_standing_grant(other, "other-tenant", identity, kNow, false).has_value());
}

TEST_F(GrantHome, AHighWaterThatFailsAnyCheckIsTampered) {
  ASSERT_TRUE(ensure_authorization_directories(grant_file()).has_value());
  ASSERT_TRUE(write_grant_high_water(kTenant, identity.device_id, identity, 2, kNow).has_value());
  const fs::path file =
      xdg.path() / "zorvik-studio" / "operator-authorization" / grant_high_water_target(kTenant, identity.device_id);
  const std::string stored = test::read_text_file(file);
  // The stored file is base64url text around JSON. The cases need the inner JSON to alter single
  // fields and wrap them again.
  const std::string json = [&] {
    auto bytes = base64::decode(stored, base64::Form::url_unpadded).value();
    return std::string(bytes.begin(), bytes.end());
  }();
  // Signs the altered record with the real device key. The signature is then correct, and the
  // refusal has to come from the altered field.
  const auto resign = [&](Json j) {
    GrantHighWaterRecord r{j["schemaVersion"].get<std::uint32_t>(), j["tenantId"].get<std::string>(),
                           j["deviceId"].get<std::string>(),        j["deniedThroughGeneration"].get<std::uint64_t>(),
                           j["updatedAtMs"].get<std::uint64_t>(),   ""};
    j["signature"] = foundation::sign_base64url(identity.key_pair, grant_high_water_signing_payload(r));
    return base64::encode(j.dump(2), base64::Form::url_unpadded);
  };
  const std::string not_b64 = "device-secure grant high-water is not valid base64url";
  const std::string bad_identity = "grant high-water identity or signature is invalid";
  Json other_device = Json::parse(json);
  other_device["deviceId"] = std::string(64, 'b');
  Json zero = Json::parse(json);
  // A mark of zero would deny nothing, since generations start above zero. It is refused even with
  // a correct signature.
  zero["deniedThroughGeneration"] = 0;
  Json extra = Json::parse(json);
  extra["note"] = "x";
  // The second member is the expected message. Where it is empty, just the code is compared,
  // because the parser's own wording may be part of the text.
  const std::pair<std::string, std::string> cases[] = {
      {base64::encode(json, base64::Form::standard), not_b64},
      {json, not_b64},
      {resign(other_device), bad_identity},
      {resign(zero), bad_identity},
      {stored.substr(0, stored.size() - 8) + base64::encode(std::string("xyzxyz"), base64::Form::url_unpadded), ""},
      {base64::encode(extra.dump(), base64::Form::url_unpadded), ""},
  };
  for (const auto& [text, message] : cases) {
    // The file gets the accepted mode 0600 each time, so the tampered content is what the reader
    // objects to.
    write_raw(file, text);
    auto read = read_grant_high_water(kTenant, identity.device_id, identity);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().code, "grant_high_water_tampered") << text;
    if (!message.empty()) {
      EXPECT_EQ(read.error().message, message) << text;
    }
    // The verification that asked for it stops, and the writer refuses to build on it.
    EXPECT_EQ(verify_standing_grant(active_grant(9), kTenant, identity, kNow, false).error().code,
              "grant_high_water_tampered");
    // Generation 9 is above anything stored here and would normally raise the mark. Overwriting a
    // record that fails its checks would hide the tampering, so the write is refused.
    EXPECT_EQ(write_grant_high_water(kTenant, identity.device_id, identity, 9, kNow).error().code,
              "grant_high_water_tampered");
  }
  // The original content is back and just the mode is wrong, readable by others. That counts as
  // unavailable and not as tampered, since the content was not judged.
  write_raw(file, stored, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(read_grant_high_water(kTenant, identity.device_id, identity).error(),
            tool_error_new("grant_high_water_unavailable", "device-secure grant high-water could not be read"));
}

TEST_F(GrantHome, LoadingReportsWhatIsWrongAndResolvesOnlyAnActiveGrant) {
  // No grant has been published yet, so tenant_invalid in place of grant_missing shows that the
  // tenant is checked before the file is looked for.
  EXPECT_EQ(resolve_standing_grant(std::string(201, 't'), kNow).error(),
            tool_error_new("tenant_invalid", "tenant id has an invalid shape"));
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_missing", "standing autonomy grant is missing"));
  const StandingGrantRecord r = active_grant();
  publish(r);
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).value(), r);
  auto loaded = load_standing_grant(kTenant, kNow);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->identity.device_id, identity.device_id);

  // From a shared runtime worker the locked part runs elsewhere, and gives the same answer.
  std::optional<Result<StandingGrantRecord>> from_worker;
  // Records where the code really ran. If the spawned function were not on a shared worker, the
  // equal answer would say nothing about the hand-over.
  bool ran_on_worker = false;
  platform::spawn("resolve-test", [&](std::stop_token) {
    ran_on_worker = platform::on_shared_worker();
    // The worker writes into locals captured by reference. The join makes it finish before they
    // are read below.
    from_worker = resolve_standing_grant(kTenant, kNow);
  }).join();
  EXPECT_TRUE(ran_on_worker);
  ASSERT_TRUE(from_worker.has_value());
  EXPECT_EQ(from_worker->value(), r);
  // Starts as true, the failing value, so a section that was skipped altogether would fail the
  // expectation as well.
  bool locked_on_worker = true;
  platform::spawn("lock-test", [&](std::stop_token) {
    (void)with_standing_grant_lock<int>("lock-test-section", [&]() -> Result<int> {
      locked_on_worker = platform::on_shared_worker();
      return 1;
    });
  }).join();
  EXPECT_FALSE(locked_on_worker);

  publish(revoked(r));
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_revoked", "standing autonomy grant has been revoked"));

  // An open rotation disables device authority even over a valid grant.
  publish(active_grant(2));
  fs::create_directories(data() / "security-rotation");
  // The presence of the journal is enough, its content here is an empty object. The standing grant
  // on disk is valid at this point, so the refusal is not about the grant.
  write_raw(data() / "security-rotation" / "device-rotation-journal-v1.json", "{}");
  EXPECT_EQ(
      resolve_standing_grant(kTenant, kNow).error(),
      tool_error_new("security_rotation_required", "device authority is disabled while security rotation is pending"));
  // A deny store that does not verify refuses too, rather than counting as empty.
  fs::remove(data() / "security-rotation" / "device-rotation-journal-v1.json");
  // Loading works again once the journal is gone, which ties the refusal above to that file and
  // gives a valid starting point for the deny store case.
  EXPECT_TRUE(resolve_standing_grant(kTenant, kNow).has_value());
  write_raw(data() / "security-rotation" / "device-rotation-deny-v1.json", "{}");
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error().code, "rotation_deny_tampered");
}

// A grant whose own generation the high-water denies is what an interrupted revocation leaves:
// it loads as revoked. An older generation below the high-water is a rollback.
TEST_F(GrantHome, AGrantAtTheHighWaterLoadsAsRevokedAndOneBelowAsRollback) {
  publish(active_grant(3));
  ASSERT_TRUE(write_grant_high_water(kTenant, identity.device_id, identity, 3, kNow).has_value());
  EXPECT_EQ(load_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_revoked", "standing autonomy grant has been revoked"));
  // The file still holds generation 3. Raising the mark from 3 to 4 is the single change, and it
  // turns "revoked" into "rollback" because 3 is now below the mark and no longer equal to it.
  ASSERT_TRUE(write_grant_high_water(kTenant, identity.device_id, identity, 4, kNow).has_value());
  EXPECT_EQ(load_standing_grant(kTenant, kNow).error().code, "grant_rollback_detected");
}

TEST_F(GrantHome, AGrantWithoutIdentityOrDataFolderIsUnavailable) {
  // Loading must report the missing identity. Creating a new one here would give a device id that
  // no stored grant is bound to.
  fs::remove(home.path() / ".zorvik-studio" / "device-identity.json");
  EXPECT_EQ(
      load_standing_grant(kTenant, kNow).error(),
      tool_error_new("device_identity_unavailable", "strict device identity operation failed: device_acl_unverified"));
  // Without HOME there is no base for the state directory, and the path function returns an error
  // instead of a relative or empty path.
  test::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(standing_grant_path().error(),
            tool_error_new("grant_environment_unavailable", "canonical state directory is unavailable"));
}

TEST(StandingGrantUnchanged, EveryFieldCountsTheSignatureToo) {
  StandingGrantRecord a;
  a.tenantId = "t";
  a.scopes = {"routine.local"};
  a.signature = "s1";
  EXPECT_TRUE(check_standing_grant_unchanged(a, a).has_value());
  // Each change touches one field of an otherwise equal record. Setting revokedAtMs to 0 also
  // checks that a present zero differs from an absent value.
  const std::function<void(StandingGrantRecord&)> changes[] = {
      [](auto& r) { r.signature = "s2"; },
      [](auto& r) { r.generation += 1; },
      [](auto& r) { r.revokedAtMs = 0; },
      [](auto& r) { r.scopes.push_back("x"); },
      [](auto& r) { r.basis = StandingGrantBasis::legacy_install_grant; },
  };
  for (const auto& change : changes) {
    // A fresh copy for every round keeps the changes from adding up, so each field has to be
    // noticed by itself.
    StandingGrantRecord b = a;
    change(b);
    EXPECT_EQ(check_standing_grant_unchanged(a, b).error(),
              tool_error_new("standing_grant_stale", "verified standing-grant handle no longer matches durable state"));
  }
}

}  // namespace
}  // namespace zorvik::authority
