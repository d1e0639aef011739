// Release signatures made by Debian's minisign as the maker makes them, checked with the key in
// the form the program is built with: both signature forms verify, and every change of the
// signed bytes, of the key or of the signature's own text is refused with a text that names the
// signature.
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "core/updates/minisign.h"
#include "support/release_feed.h"

namespace zorvik::updates {
namespace {

const std::string kManifest = R"({"version":"9.0.0","target":"linux-x86_64","files":[]})";

// Line `index` (0-based) of a signature text replaced by what `change` makes of it.
std::string with_line(const std::string& text, std::size_t index,
                      const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.at(index) = change(lines.at(index));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The record's bytes changed by `change`, encoded again.
std::string with_record(const std::string& text, const std::function<void(std::vector<std::uint8_t>&)>& change) {
  return with_line(text, 1, [&](std::string line) {
    auto bytes = base64::decode(line, base64::Form::standard).value();
    change(bytes);
    return base64::encode(bytes, base64::Form::standard);
  });
}

class ReleaseSignature : public ::testing::Test {
 protected:
  test::MinisignKey maker;
  ReleaseKey key = read_built_in_key(maker.built_in_form()).value();
};

TEST_F(ReleaseSignature, BothFormsOfTheSigningToolVerify) {
  EXPECT_EQ(maker.built_in_form().size(), 152u);
  for (bool legacy : {false, true}) {
    const std::string signature = maker.sign(kManifest, legacy);
    EXPECT_EQ(test::outcome(verify_signature(key, kManifest, signature)), "ok") << "legacy=" << legacy;
  }
}

TEST_F(ReleaseSignature, EveryChangeIsRefusedNamingTheSignature) {
  test::MinisignKey stranger;
  const std::string signature = maker.sign(kManifest);
  std::string changed_manifest = kManifest;
  changed_manifest[12] = '8';
  struct Case {
    const char* what;
    std::string message;
    std::string signature;
  };
  const Case cases[] = {
      {"another key", kManifest, stranger.sign(kManifest)},
      {"one byte of the manifest", changed_manifest, signature},
      {"the trusted comment", kManifest, with_line(signature, 2, [](std::string l) { return l + "x"; })},
      {"the key id", kManifest, with_record(signature, [](auto& b) { b[2] ^= 1; })},
      {"the algorithm", kManifest, with_record(signature, [](auto& b) { b[1] = 'X'; })},
      {"a byte of the signature", kManifest, with_record(signature, [](auto& b) { b[20] ^= 1; })},
      {"the prehashed tag on a legacy signature", kManifest,
       with_record(maker.sign(kManifest, true), [](auto& b) { b[1] = 'D'; })},
      {"the global signature", kManifest,
       with_line(signature, 3,
                 [](std::string l) {
                   l[5] = l[5] == 'A' ? 'B' : 'A';
                   return l;
                 })},
      {"a cut signature", kManifest, signature.substr(0, signature.size() / 2)},
      {"an empty signature", kManifest, ""},
  };
  for (const Case& c : cases) {
    const auto verified = verify_signature(key, c.message, c.signature);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().code, kSignatureInvalid) << c.what;
    EXPECT_NE(verified.error().message.find("signature"), std::string::npos)
        << c.what << ": " << verified.error().message;
  }
}

TEST_F(ReleaseSignature, OnlyTheTwoLineEd25519KeyTextIsABuiltInKey) {
  const std::string text = maker.public_key_text();
  EXPECT_EQ(test::outcome(read_built_in_key(base64::encode(text, base64::Form::standard))), "ok");
  const std::string bad_keys[] = {
      "",
      "not base64 at all",
      base64::encode(text.substr(text.find('\n') + 1), base64::Form::standard),  // the key line alone
      base64::encode(text + "third line\n", base64::Form::standard),
      base64::encode(with_record(text, [](auto& b) { b[1] = 'X'; }), base64::Form::standard),
  };
  for (const auto& bad : bad_keys) {
    const auto key_read = read_built_in_key(bad);
    ASSERT_FALSE(key_read) << bad;
    EXPECT_NE(key_read.error().message.find("signature"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvik::updates
