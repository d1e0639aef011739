// The device identity file: its exact text, the strict reader's refusals on small fixtures,
// ensure and load through HOME, racing first calls, and signatures checked by openssl.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace zorvik::foundation;

// Takes two digits at a time, so "9d61" gives 0x9d, 0x61. A last digit without a partner is
// dropped, and a pair that does not start with a number makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

// The span has a fixed extent of 32, so the seed must hold at least 32 bytes; the 64 digits of
// kSeedHex give exactly that.
DeviceKeyPair rfc_pair() {
  auto seed = from_hex(kSeedHex);
  return keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// Without padding, 32 key bytes become 43 characters and a 64-byte signature becomes 86. The
// length checks and the format expression below count on these sizes.
std::string url64(std::span<const std::uint8_t> b) { return base64::encode(b, base64::Form::url_unpadded); }

// A seed whose public key and seed texts both use "-" or "_", so the alphabet cases bite.
DeviceKeyPair pair_with_url_symbols() {
  // The first two bytes count upwards, low byte first, and the rest stay zero, so every run finds
  // the same pair. One byte would allow just 256 tries. If the search runs out, the test is marked
  // failed but goes on with an empty pair.
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 10000; ++i) {
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    DeviceKeyPair pair = keypair_from_seed(seed);
    const std::string pk = url64(pair.public_key), sk = url64(pair.seed);
    if (pk.find_first_of("-_") != std::string::npos && sk.find_first_of("-_") != std::string::npos) return pair;
  }
  ADD_FAILURE() << "no seed found";
  return {};
}

// version and created are pasted into the JSON unquoted, so a case can put any token there, for
// instance "\"1\"" to turn the number into a string. extra follows createdAtMs directly and has to
// bring its own leading comma.
struct Fields {
  std::string version = "1";
  std::string device_id, public_key, private_key;
  std::string created = "1700000000000";
  std::string extra;  // appended inside the object
};

Fields fields_of(const DeviceKeyPair& pair) {
  return {.device_id = device_id_from_public_key(pair.public_key),
          .public_key = url64(pair.public_key),
          .private_key = url64(pair.seed)};
}

// Builds the layout the writer is expected to produce, two-space indent and no newline at the end.
// Nothing is escaped, so a field can smuggle in a raw JSON escape, and the last character is the
// closing brace, which padded_to relies on.
std::string text_of(const Fields& f) {
  return "{\n  \"version\": " + f.version + ",\n  \"deviceId\": \"" + f.device_id + "\",\n  \"publicKey\": \"" +
         f.public_key + "\",\n  \"privateKey\": \"" + f.private_key + "\",\n  \"createdAtMs\": " + f.created + f.extra +
         "\n}";
}

// The strict reader refuses a file that others can read, so fixtures must be created this way for
// their content to be reached at all. A failed ASSERT here leaves this helper only; the calling
// test runs on.
void write_owner_only(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(foundation::create_once(path, text).has_value());
}

TEST(DeviceIdentityKeys, MatchTheRfcVectorAndSignDeterministically) {
  const DeviceKeyPair pair = rfc_pair();
  EXPECT_EQ(hex_lower(pair.public_key), kPublicHex);
  EXPECT_EQ(device_id_from_public_key(pair.public_key).size(), 64u);
  const std::string empty_signature = sign_base64url(pair, std::string_view());
  // Ed25519 signatures have no random part, so the published signature of the empty message can be
  // compared as text. The same property makes the two signatures of one message below equal.
  EXPECT_EQ(empty_signature, url64(from_hex(kEmptySignatureHex)));
  EXPECT_EQ(empty_signature.size(), 86u);

  const std::string message = "turn.accepted.v1\n{\"turnId\":\"tx_1\"}";
  const std::string signature = sign_base64url(pair, message);
  EXPECT_EQ(signature, sign_base64url(pair, message));
  auto raw = base64::decode(signature, base64::Form::url_unpadded);
  ASSERT_TRUE(raw.has_value());
  // libsodium is asked directly here, so the check does not depend on the project's own signing
  // code. It returns 0 when the signature is good.
  EXPECT_EQ(crypto_sign_verify_detached(raw->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), pair.public_key.data()),
            0);
}

// Derived keys are remembered for a few seeds: more seeds than are remembered, each asked for
// twice in turn, still get the library's own derivation, and a signature follows the seed, not a
// public key field set to something else.
TEST(DeviceIdentityKeys, EverySeedGetsItsOwnKeyWhateverWasDerivedBefore) {
  // The expected keys come straight from libsodium, not from keypair_from_seed, so a remembered
  // key handed out for the wrong seed shows up as a difference.
  std::vector<std::array<std::uint8_t, 32>> seeds(7);
  std::vector<std::array<std::uint8_t, 32>> expected(seeds.size());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    randombytes_buf(seeds[i].data(), seeds[i].size());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(expected[i].data(), secret.data(), seeds[i].data());
  }
  // In the second round each seed is asked for again after the six others, so an answer may come
  // from memory or be derived anew. Both must give the same key.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      EXPECT_EQ(keypair_from_seed(seeds[i]).public_key, expected[i]) << "seed " << i << ", round " << round;
    }
  }
  // The pair holds the first seed with the second seed's public key. The public key takes part in
  // an Ed25519 signature, so using the field would give a signature that does not verify; it must
  // verify under expected[0], the key that belongs to the seed.
  DeviceKeyPair misfiled = keypair_from_seed(seeds[0]);
  misfiled.public_key = expected[1];
  const std::string message = "turn.terminal.v1";
  auto raw = base64::decode(sign_base64url(misfiled, message), base64::Form::url_unpadded);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(crypto_sign_verify_detached(raw->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), expected[0].data()),
            0);
}

// Keys found to be curve points are remembered for a few keys: more keys than are remembered,
// each asked for twice at once (the second time from memory, if at all) and again in a second
// round after it was pushed out, still get the library's own answer, and so do keys that differ
// from a remembered one in their last byte only.
TEST(DeviceIdentityKeys, EveryKeyGetsTheLibrarysPointCheckWhateverWasCheckedBefore) {
  std::vector<std::array<std::uint8_t, 32>> keys;
  // Each seed adds its real key and eight variants, nine entries, so six seeds give 54 keys and
  // the small-order one makes 55.
  for (int i = 0; i < 6; ++i) {
    std::array<std::uint8_t, 32> seed{}, key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    randombytes_buf(seed.data(), seed.size());
    crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
    keys.push_back(key);
    // flip runs through 1, 2, 4 up to 128; the next shift gives 256, which the cast turns into 0
    // and so ends the loop. The second exclusive-or restores the key before the next bit is tried.
    for (std::uint8_t flip = 1; flip != 0; flip = static_cast<std::uint8_t>(flip << 1)) {
      key[31] ^= flip;
      keys.push_back(key);
      key[31] ^= flip;
    }
  }
  std::array<std::uint8_t, 32> small_order{};  // the neutral element: on the curve, of order one
  small_order[0] = 1;
  keys.push_back(small_order);
  std::vector<bool> expected;
  for (const auto& key : keys) expected.push_back(crypto_core_ed25519_is_valid_point(key.data()) == 1);
  // These checks keep the fixture meaningful: the first key is a real one, the last is of small
  // order, which libsodium refuses, and more than two refusals mean that at least two altered keys
  // are refused as well. Without both answers in the list, a function that always says yes or no
  // could pass.
  ASSERT_TRUE(expected.front());
  ASSERT_FALSE(expected.back());
  ASSERT_GT(std::count(expected.begin(), expected.end(), false), 2);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (int again = 0; again < 2; ++again)
        EXPECT_EQ(ed25519_key_is_curve_point(keys[i]), expected[i]) << "key " << i << ", round " << round;
    }
  }
}

TEST(DeviceIdentityKeys, DecodeAcceptsThreeFormsInOrder) {
  // The bits fall into the groups 62, 63, 62, 63, which are exactly the two symbols where the
  // alphabets differ. One value therefore tells the URL form from the standard form.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};  // "-_-_" / "+/+/"
  EXPECT_EQ(decode_identity_key("-_-_"), bytes);
  EXPECT_EQ(decode_identity_key("+/+/"), bytes);
  EXPECT_EQ(decode_identity_key("AQ=="), std::vector<std::uint8_t>{1});
  EXPECT_EQ(decode_identity_key("AQ"), std::vector<std::uint8_t>{1});
  // In order: a URL symbol together with padding, one "=" where two are needed, spare bits that
  // are not zero ("R" is 17, binary 010001, and its last four bits belong to no byte), a space
  // inside, and a newline at the end.
  for (const char* bad : {"-Q==", "AQ=", "AR", "A Q", "AQ\n"}) {
    auto r = decode_identity_key(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "decode");
    EXPECT_TRUE(r.error().message.starts_with("base64 decode: ")) << r.error().message;
  }
}

TEST(DeviceIdentityFile, HasTheExactTextModeAndOwner) {
  TempDir dir;
  // The nested folder does not exist yet, so the write has to create it; its mode is checked below
  // together with that of the file.
  const fs::path path = dir.path() / "nested" / "device-identity.json";
  const DeviceKeyPair pair = rfc_pair();
  auto written = write_device_identity(path, pair);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written->device_id, device_id_from_public_key(pair.public_key));
  EXPECT_EQ(written->public_key, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");

  const std::string text = read_text_file(path);
  std::smatch m;
  // regex_match needs the whole text to fit, so a newline after the closing brace or another
  // member would fail. Group 1 is the device id, group 3 the seed and group 4 the time.
  const std::regex format(
      "\\{\n"
      "  \"version\": 1,\n"
      "  \"deviceId\": \"([0-9a-f]{64})\",\n"
      "  \"publicKey\": \"([A-Za-z0-9_-]{43})\",\n"
      "  \"privateKey\": \"([A-Za-z0-9_-]{43})\",\n"
      "  \"createdAtMs\": ([0-9]+)\n"
      "\\}");
  ASSERT_TRUE(std::regex_match(text, m, format)) << text;
  EXPECT_EQ(m[1], written->device_id);
  EXPECT_EQ(m[3], "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  // A time in seconds would have ten digits and fall far below this bound, so the check also pins
  // the unit to milliseconds.
  EXPECT_GT(std::stoull(m[4]), 1'600'000'000'000ull);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in view, so an extra one of those would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto read = read_device_identity_strict(path);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->device_id, written->device_id);
  EXPECT_EQ(read->key_pair.seed, pair.seed);

  // A different key pair is offered, so overwriting could not go unnoticed: the call must fail
  // because the file exists, and the text must stay as it was.
  auto again = write_device_identity(path, generate_device_keypair());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), (Error{"identity_acl_failed", "create protected identity: File exists (os error 17)"}));
  EXPECT_EQ(read_text_file(path), text);
}

TEST(DeviceIdentityFile, SignatureVerifiesWithOpenssl) {
  TempDir dir;
  const DeviceKeyPair pair = generate_device_keypair();
  const std::string message = "grant\x00\x01 bytes of a canonical form";
  const std::string signature = sign_base64url(pair, message);
  auto raw = base64::decode(signature, base64::Form::url_unpadded);
  ASSERT_TRUE(raw.has_value());
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the 32 key bytes.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(pair.public_key.data()), 32);
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before openssl reads them.
  std::ofstream(dir.path() / "pub.der", std::ios::binary) << der;
  std::ofstream(dir.path() / "sig", std::ios::binary).write(reinterpret_cast<const char*>(raw->data()), 64);
  std::ofstream(dir.path() / "msg", std::ios::binary) << message;
  std::ofstream(dir.path() / "other", std::ios::binary) << message << ".";
  auto verify = [&](const char* input) {
    return run_process({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                        (dir.path() / "pub.der").string(), "-rawin", "-in", (dir.path() / input).string(), "-sigfile",
                        (dir.path() / "sig").string()});
  };
  ProcessResult good = verify("msg");
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  // The other input is the signed message with one more character. It must fail, which shows that
  // the success above depends on the content and not just on readable files.
  EXPECT_NE(verify("other").exit_code, 0);
}

// text is a function because the fields come from a key pair made inside the test. Each call gets
// its own copy of the fields, so a case may change them freely.
struct StrictCase {
  const char* name;
  std::function<std::string(Fields)> text;  // from the fields of a valid identity
  std::string code;                         // empty: accepted
  std::string message;                      // compared when not empty; else only the code
};

void PrintTo(const StrictCase& c, std::ostream* out) { *out << c.name; }

class StrictReader : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictReader, AcceptsOrRefusesWithItsCode) {
  TempDir dir;
  const fs::path path = dir.path() / "device-identity.json";
  // The alphabet cases need a key text with "-" or "_". Without one, swapping the alphabet would
  // change nothing and a text meant to be refused would be valid.
  const DeviceKeyPair pair = pair_with_url_symbols();
  write_owner_only(path, GetParam().text(fields_of(pair)));
  auto read = read_device_identity_strict(path);
  // An accepted identity is reported with the public key in unpadded URL form, whatever spelling
  // or member order the file used.
  if (GetParam().code.empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().code << ": " << read.error().message;
    EXPECT_EQ(read->device_id, device_id_from_public_key(pair.public_key));
    EXPECT_EQ(read->public_key, url64(pair.public_key));
    return;
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, GetParam().code) << read.error().message;
  if (!GetParam().message.empty()) {
    EXPECT_EQ(read.error().message, GetParam().message);
  }
}

std::string swap_alphabet(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return text;
}

// The spaces go in before the last character, the closing brace, so the text stays valid JSON and
// only its size changes. size must not be smaller than the text, or the unsigned difference wraps
// to a huge count.
std::string padded_to(std::string text, std::size_t size) {
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, StrictReader,
    ::testing::Values(
        StrictCase{"as_written", [](Fields f) { return text_of(f); }, ""},
        StrictCase{"exactly_16384_bytes", [](Fields f) { return padded_to(text_of(f), 16384); }, ""},
        StrictCase{"over_16384_bytes", [](Fields f) { return padded_to(text_of(f), 16385); }, "identity_path_untrusted",
                   "device identity must be a bounded regular file"},
        StrictCase{"keys_reordered_and_extra_key",
                   [](Fields f) {
                     // Member order is free and unknown members are ignored, even with an escape
                     // or nested values in them. The case escape_in_a_key_text shows that a member
                     // the reader uses may not contain an escape.
                     return "{\"createdAtMs\":1,\"note\":\"a\\u0041\",\"privateKey\":\"" + f.private_key +
                            "\",\"publicKey\":\"" + f.public_key + "\",\"deviceId\":\"" + f.device_id +
                            "\",\"version\":1,\"more\":[{\"x\":null}]}";
                   },
                   ""},
        StrictCase{
            "array_form",
            [](Fields f) { return "[1,\"" + f.device_id + "\",\"" + f.public_key + "\",\"" + f.private_key + "\",5]"; },
            ""},
        StrictCase{"array_form_too_long",
                   [](Fields f) {
                     // As an array the five values are taken by position, and a sixth is refused.
                     // The object form is more lenient, since it ignores members it does not know.
                     return "[1,\"" + f.device_id + "\",\"" + f.public_key + "\",\"" + f.private_key + "\",5,6]";
                   },
                   "identity_parse_failed"},
        StrictCase{"private_key_standard_padded",
                   [](Fields f) {
                     // 43 characters and one "=" make 44, a multiple of four, so this is proper
                     // padded standard form, the second spelling that decode_identity_key accepts.
                     f.private_key = swap_alphabet(f.private_key) + "=";
                     return text_of(f);
                   },
                   ""},
        StrictCase{"private_key_padded_url_alphabet",
                   [](Fields f) {
                     // Padding goes with the standard alphabet only. This key text has a URL
                     // symbol, so no accepted form fits and the error comes from decoding.
                     f.private_key += "=";
                     return text_of(f);
                   },
                   "decode"},
        StrictCase{"private_key_of_64_bytes",
                   [](Fields f) {
                     // 86 characters decode to 64 bytes, and the spare bits of "Q" are zero.
                     // Decoding therefore succeeds and the length check is what refuses the key.
                     f.private_key = std::string(85, 'A') + "Q";
                     return text_of(f);
                   },
                   "identity_key_shape", "strict device identity requires a 32-byte Ed25519 seed"},
        StrictCase{"device_id_upper_case",
                   [](Fields f) {
                     // Digits stay as they are and a to f become capitals. The id still names the
                     // same value, so the refusal shows that it is compared as text, case
                     // included.
                     for (char& c : f.device_id) c = static_cast<char>(std::toupper(c));
                     return text_of(f);
                   },
                   "identity_key_mismatch", "strict device identity metadata does not match its signing key"},
        StrictCase{"device_id_of_another_key",
                   [](Fields f) {
                     f.device_id = std::string(64, '0');
                     return text_of(f);
                   },
                   "identity_key_mismatch"},
        StrictCase{"public_key_padded",
                   [](Fields f) {
                     // The public key is compared with the text derived from the seed and not by
                     // its decoded bytes, so even one added "=" is a mismatch.
                     f.public_key += "=";
                     return text_of(f);
                   },
                   "identity_key_mismatch"},
        StrictCase{"public_key_standard_alphabet",
                   [](Fields f) {
                     f.public_key = swap_alphabet(f.public_key);
                     return text_of(f);
                   },
                   "identity_key_mismatch"},
        StrictCase{"escape_in_a_key_text",
                   [](Fields f) {
                     f.public_key = "\\u00" + std::to_string(static_cast<int>(f.public_key[0]) / 16) +
                                    "0123456789abcdef"[f.public_key[0] % 16] + f.public_key.substr(1);
                     return text_of(f);
                   },
                   "identity_parse_failed"},
        StrictCase{"repeated_key",
                   [](Fields f) {
                     // The second version has the same value as the first, so the text is refused
                     // for the repetition alone and not for a conflict.
                     f.extra = ",\n  \"version\": 1";
                     return text_of(f);
                   },
                   "identity_parse_failed"},
        StrictCase{"missing_key", [](Fields f) { return "{\"version\":1,\"deviceId\":\"" + f.device_id + "\"}"; },
                   "identity_parse_failed"},
        StrictCase{"trailing_data", [](Fields f) { return text_of(f) + " x"; }, "identity_parse_failed"},
        StrictCase{"version_as_text",
                   [](Fields f) {
                     f.version = "\"1\"";
                     return text_of(f);
                   },
                   "identity_parse_failed"},
        StrictCase{"version_2",
                   [](Fields f) {
                     // The shape is complete and the number is a valid one, so this gets past
                     // parsing and fails with the code for an unknown schema instead.
                     f.version = "2";
                     return text_of(f);
                   },
                   "identity_schema_unknown", "strict device identity requires schema version 1"},
        StrictCase{"not_utf8", [](Fields f) { return text_of(f) + "\xff"; }, "io",
                   "read strict device identity: stream did not contain valid UTF-8"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DeviceIdentityFile, StrictReaderRefusesLinksAndOpenFiles) {
  TempDir dir;
  const fs::path real = dir.path() / "real.json";
  // The file itself is a valid, private identity, so the first refusal can only be about the link.
  // The mode is widened afterwards, so that the second refusal is about access alone.
  write_owner_only(real, text_of(fields_of(rfc_pair())));
  fs::create_symlink(real, dir.path() / "link.json");
  auto linked = read_device_identity_strict(dir.path() / "link.json");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), (Error{"device_acl_unverified", "identity handle resolves to a reparse point"}));

  chmod(real.c_str(), 0644);
  auto wide = read_device_identity_strict(real);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), (Error{"device_acl_unverified", "identity DACL grants access to an untrusted trustee"}));
}

// Points the home folder at a fresh directory for each test. home is declared first because
// home_env takes its path while being constructed; members are destroyed in reverse, so the
// variables go before the directory does.
class IdentityHome : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  fs::path path() const { return home.path() / ".zorvik-studio" / "device-identity.json"; }
};

TEST_F(IdentityHome, EnsureCreatesOnceAndLoadReadsBack) {
  auto missing = load_device_identity();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (Error{"device_acl_unverified", "open identity handle: No such file or directory (os error 2)"}));
  // The result has two levels: an error, or success with an optional inside. A file that is absent
  // is a success with an empty optional here, while load_device_identity treats it as an error.
  // Neither call creates the file.
  auto absent = load_device_identity_if_present();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(fs::exists(path()));

  auto first = ensure_device_identity();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string text = read_text_file(path());
  auto second = ensure_device_identity();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(read_text_file(path()), text);
  auto loaded = load_device_identity();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->device_id, first->device_id);
  auto present = load_device_identity_if_present();
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ((*present)->device_id, first->device_id);
  EXPECT_EQ(fs::directory_iterator(path().parent_path())->path(), path()) << "nothing else left behind";
}

TEST_F(IdentityHome, EnsureNeverReplacesAnExistingEntry) {
  fs::create_directories(path().parent_path());
  // The version is unknown, but the other members are absent too and that is noticed first, so the
  // code is identity_parse_failed and not the one for an unknown schema.
  write_owner_only(path(), "{\"version\": 2}");
  auto invalid = ensure_device_identity();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, "identity_parse_failed");
  auto present = load_device_identity_if_present();
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().code, "identity_parse_failed");
  EXPECT_EQ(read_text_file(path()), "{\"version\": 2}");

  fs::remove(path());
  const fs::path elsewhere = home.path() / "valid.json";
  // The link leads to an identity that would be valid if read directly, so following it would
  // succeed. Ensure must fail and leave the link in place.
  write_owner_only(elsewhere, text_of(fields_of(rfc_pair())));
  fs::create_symlink(elsewhere, path());
  auto linked = ensure_device_identity();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, "device_acl_unverified");
  EXPECT_TRUE(fs::is_symlink(path()));
  fs::remove(path());
  // Now the link leads nowhere. Creating the file through it would make nowhere.json appear
  // outside the data folder, which the last check rules out.
  fs::create_symlink(home.path() / "nowhere.json", path());
  EXPECT_FALSE(ensure_device_identity().has_value());
  EXPECT_FALSE(fs::exists(home.path() / "nowhere.json"));
}

TEST_F(IdentityHome, WithoutHomeEveryOperationSaysSo) {
  // A blank HOME counts as not set. This object hides the fixture's value and is destroyed before
  // it, so the two settings are undone in the right order.
  ScopedEnv blank("HOME", " ");
  const Error env{"env", "HOME / USERPROFILE not set"};
  EXPECT_EQ(ensure_device_identity().error(), env);
  EXPECT_EQ(load_device_identity().error(), env);
  EXPECT_EQ(load_device_identity_if_present().error(), env);
}

TEST(DeviceIdentityRace, RacingFirstCallsLeaveExactlyOneIdentity) {
  // Every round has a new home folder, so both calls are first calls again. Repeating gives the
  // threads more chances to interleave in different ways.
  for (int round = 0; round < 20; ++round) {
    TempDir home;
    // The environment is set before the threads start and changed back after they are joined,
    // because changing it while another thread reads it is a data race.
    ScopedEnv home_env("HOME", home.path().string());
    Result<DeviceIdentity> a = fail(Error{}), b = fail(Error{});
    std::thread ta([&] { a = ensure_device_identity(); });
    std::thread tb([&] { b = ensure_device_identity(); });
    ta.join();
    tb.join();
    const fs::path folder = home.path() / ".zorvik-studio";
    // One entry means that the losing call left no second or temporary file in the folder.
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    auto loaded = load_device_identity();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(a.has_value() || b.has_value());
    // A call may lose the race with an error, but one that reports success must name the identity
    // that is on disk, never one that was not kept. The two codes are those for a file that
    // already exists and for one that cannot be verified.
    for (const auto* r : {&a, &b}) {
      if (r->has_value()) {
        EXPECT_EQ((*r)->device_id, loaded->device_id);
      } else {
        EXPECT_TRUE(r->error().code == "identity_acl_failed" || r->error().code == "device_acl_unverified")
            << r->error().code << ": " << r->error().message;
      }
    }
  }
}

}  // namespace
}  // namespace zorvik::test
