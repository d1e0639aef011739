// The endpoint file on a real file system: the strict reader's bounds, shapes and refusals,
// the path, the move into place and the temporary-file guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "core/foundation/state_file.h"
#include "core/ipc/local_ipc_endpoint.h"
#include "platform/owner_only_access.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Sixty-four lower-case hex digits, the only length and alphabet the reader's cases below accept.
const std::string kToken(64, 'a');
constexpr std::string_view kMalformed = "local IPC endpoint state is malformed";
constexpr std::string_view kTooLarge = "local IPC endpoint state exceeds its size limit";
// One text for a missing file, loose access, a link and a folder: the message does not tell the
// caller which of them it was.
constexpr std::string_view kUntrusted = "local IPC endpoint state failed ACL or reparse-point validation";

// The explicit chmod sets the mode whatever the umask is. A failed assertion in here leaves only
// this helper, not the test that called it.
void write_plain(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class EndpointFile : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / ".zorvik-studio"; }
  // The tests hand this path to the reader themselves, so HOME plays no part except in the
  // EndpointPath test.
  fs::path file() const { return data() / "cli-endpoint.json"; }
  void SetUp() override { fs::create_directory(data()); }
  // An owner-only file, as the publication writes it.
  void write_protected(const std::string& bytes) { ASSERT_TRUE(foundation::create_once(file(), bytes)); }

  TempDir home_;
};

struct ContentCase {
  const char* name;
  std::string content;
  std::string error;  // empty: read as port 4242 and kToken
  // GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
  // dump the bytes of the struct.
  friend void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }
};

// EndpointFile already brings in the Test base, so only the parameter interface is added here.
class ReaderContent : public EndpointFile, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ReaderContent, ReadsOrRefusesAsTheRulesSay) {
  const ContentCase& c = GetParam();
  // Written with owner-only access, so the checks on the file itself pass and the content alone
  // decides the result.
  write_protected(c.content);
  auto read = ipc::read_local_ipc_endpoint(file());
  if (c.error.empty()) {
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->port, 4242);
    EXPECT_EQ(read->token.view(), kToken);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
    // The code is the same for content that is too large and content that is malformed; only the
    // message differs.
    EXPECT_EQ(read.error().code, "invalid_data");
  }
}

// The port goes in without quotes, so a case can place any JSON number there, such as -1 or 42.5.
std::string record(std::string_view port, std::string_view token) {
  return "{\"port\":" + std::string(port) + ",\"token\":\"" + std::string(token) + "\"}";
}

// White space after a JSON value is allowed, so padding changes the size and nothing else. The
// record with port 4242 has 88 bytes; 936 blanks bring it to the accepted 1024, and one more to
// the refused 1025.
std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// Token cases change one thing at a time: "A" or "g" before substr(1) keeps 64 characters and
// spoils one digit, while substr(1) alone leaves 63. RepeatedToken gives the same value twice, so
// a parser that quietly keeps one of them would not notice it. Case names become test names and
// must be unique, without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderContent,
    ::testing::Values(
        ContentCase{"PublishedForm", record("4242", kToken) + "\n", ""},
        ContentCase{"KeysInOtherOrderWithWhiteSpace", " \n{ \"token\" : \"" + kToken + "\" , \"port\" : 4242 }\r\n",
                    ""},
        ContentCase{"Exactly1024Bytes", padded_to(record("4242", kToken), 1024), ""},
        ContentCase{"Of1025Bytes", padded_to(record("4242", kToken), 1025), std::string(kTooLarge)},
        ContentCase{"UpperCaseDigit", record("4242", "A" + kToken.substr(1)), std::string(kMalformed)},
        ContentCase{"TokenOf63", record("4242", kToken.substr(1)), std::string(kMalformed)},
        ContentCase{"TokenOf65", record("4242", kToken + "a"), std::string(kMalformed)},
        ContentCase{"NonHexToken", record("4242", "g" + kToken.substr(1)), std::string(kMalformed)},
        ContentCase{"PortZero", record("0", kToken), std::string(kMalformed)},
        ContentCase{"Port65536", record("65536", kToken), std::string(kMalformed)},
        ContentCase{"NegativePort", record("-1", kToken), std::string(kMalformed)},
        ContentCase{"FractionalPort", record("42.5", kToken), std::string(kMalformed)},
        ContentCase{"PortAsText", "{\"port\":\"4242\",\"token\":\"" + kToken + "\"}", std::string(kMalformed)},
        ContentCase{"TokenAsNumber", "{\"port\":4242,\"token\":7}", std::string(kMalformed)},
        ContentCase{"ThirdKey", "{\"port\":4242,\"token\":\"" + kToken + "\",\"x\":1}", std::string(kMalformed)},
        ContentCase{"RepeatedToken", "{\"port\":4242,\"token\":\"" + kToken + "\",\"token\":\"" + kToken + "\"}",
                    std::string(kMalformed)},
        ContentCase{"MissingPort", "{\"token\":\"" + kToken + "\"}", std::string(kMalformed)},
        ContentCase{"NotAnObject", "[4242]", std::string(kMalformed)},
        ContentCase{"TrailingData", record("4242", kToken) + "x", std::string(kMalformed)},
        ContentCase{"Empty", "", std::string(kMalformed)}),
    [](const ::testing::TestParamInfo<ContentCase>& p) { return std::string(p.param.name); });

TEST_F(EndpointFile, UntrustedEntriesAllFailTheSameWay) {
  // No file yet.
  auto missing = ipc::read_local_ipc_endpoint(file());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Error{"permission_denied", std::string(kUntrusted)}));

  // A file with the folder's ordinary access, as if copied in by hand.
  write_plain(file(), record("4242", kToken), 0644);
  // The content is valid, so the 0644 mode is the only ground for refusal.
  EXPECT_EQ(ipc::read_local_ipc_endpoint(file()).error().message, kUntrusted);
  fs::remove(file());

  // A link to a proper owner-only file.
  ASSERT_TRUE(foundation::create_once(data() / "real.json", record("4242", kToken)));
  fs::create_symlink(data() / "real.json", file());
  // The link's target would be accepted under its own name, which shows that the link itself is
  // refused and not followed.
  EXPECT_EQ(ipc::read_local_ipc_endpoint(file()).error().message, kUntrusted);
  fs::remove(file());

  // A folder under the name.
  fs::create_directory(file());
  // Owner-only access rules out the mode as the reason; what remains is that the entry is no
  // regular file.
  chmod(file().c_str(), 0700);
  EXPECT_EQ(ipc::read_local_ipc_endpoint(file()).error().message, kUntrusted);
}

TEST_F(EndpointFile, FolderMustExistAndBeReal) {
  // Takes away the folder made by SetUp; the name must also be free for the link created further
  // down.
  fs::remove_all(data());
  auto missing = ipc::read_local_ipc_endpoint(file());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // A valid file behind the link: a reader that followed the folder link would succeed here.
  ASSERT_TRUE(foundation::create_once(elsewhere / "cli-endpoint.json", record("4242", kToken)));
  fs::create_directory_symlink(elsewhere, data());
  auto linked = ipc::read_local_ipc_endpoint(file());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (Error{"permission_denied", "local IPC endpoint directory must be a real directory"}));

  // A bare file name has an empty parent path, so there is no folder to check.
  auto no_parent = ipc::read_local_ipc_endpoint("cli-endpoint.json");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), (Error{"invalid_input", "local IPC endpoint state has no parent directory"}));
}

TEST(EndpointPath, FollowsTheHomeFolder) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(ipc::local_ipc_endpoint_path().value(), fs::path("/home/someone/.zorvik-studio/cli-endpoint.json"));
  }
  // A HOME of one blank counts as not set. USERPROFILE has to be removed as well, because the
  // error is given only when neither variable is usable.
  ScopedEnv home("HOME", " ");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  auto none = ipc::local_ipc_endpoint_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (Error{"not_found", "neither HOME nor USERPROFILE set"}));
}

TEST(EndpointState, SerialisedFormIsCompactWithPortFirst) {
  const std::string token = random_hex(32);
  const ipc::EndpointState state{8, SecretString(token)};
  EXPECT_EQ(ipc::serialize_endpoint_state(state).view(), "{\"port\":8,\"token\":\"" + token + "\"}\n");
  // 8 characters up to the port, 1 digit, 10 up to the token, 64 token digits, 2 to close and the
  // newline make 86.
  EXPECT_EQ(ipc::serialize_endpoint_state(state).view().size(), 86u);
  const ipc::EndpointState widest{65535, SecretString(token)};
  // Five port digits in place of one make 90, the longest form a valid state can take and far
  // below the reader's 1024 bytes.
  EXPECT_EQ(ipc::serialize_endpoint_state(widest).view().size(), 90u);
  auto back = ipc::read_endpoint_state(ipc::serialize_endpoint_state(widest).view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 65535);
  EXPECT_EQ(back->token.view(), token);
}

}  // namespace
}  // namespace zorvik::test
