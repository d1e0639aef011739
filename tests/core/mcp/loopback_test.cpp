// Loopback servers: the URL rules, the digest's bytes, a binding that an outside Ed25519
// verifier accepts, what breaks a binding and what does not, the migration of a hand-added
// plain-http entry, and the registration command's refusals.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/foundation/device_identity.h"
#include "core/mcp/commands.h"
#include "core/mcp/loopback.h"
#include "core/mcp/registry.h"
#include "mcp_home.h"

namespace zorvik::test {
namespace {

using namespace zorvik::mcp;

// Pins the life of a loopback registration from URL text to signed binding. A URL is checked and
// put in canonical form, its entry is hashed field by field into a configuration digest, and the
// device key signs a payload built from the entry and its binding. Verification later repeats
// those checks against the entry as it stands, so the tests register once, alter a copy and
// compare the refusal text. The registry file and the device identity in the test's home are the
// state the tests share with the code, and an identity must exist before anything can be bound.
class McpLoopback : public McpHome {};

TEST(McpLoopbackUrl, TheRulesNormaliseTheHostAndRefuseWhatIsNotAFixedLoopbackPort) {
  struct Case {
    const char* url;
    const char* expected;  // the canonical URL, or the refusal's message
    bool ok;
  };
  // Short and hexadecimal forms of an IPv4 address come out in full: 127.1 and 0x7f.0.0.1 both
  // become 127.0.0.1. Port 80 gets the same refusal as no port at all, being the default for http.
  // Ports 1023 and 1024 stand on either side of the privileged limit, and an IPv4 address mapped
  // into IPv6 is refused although it wraps 127.0.0.1.
  const Case cases[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/", true},
      {"http://127.0.0.1:9000/rpc?x=1", "http://127.0.0.1:9000/rpc?x=1", true},
      {"http://[::1]:9000/", "http://[::1]:9000/", true},
      {"http://127.5.6.7:9000/", "http://127.5.6.7:9000/", true},
      {"http://127.1:9000/mcp", "http://127.0.0.1:9000/mcp", true},
      {"http://0x7f.0.0.1:9000/", "http://127.0.0.1:9000/", true},
      {"http://127.0.0.1:1024/", "http://127.0.0.1:1024/", true},
      {"not a url", "loopback MCP URL must be an absolute http:// URL", false},
      {"https://127.0.0.1:8443/", "loopback MCP transport uses plain http:// to a numeric loopback address only",
       false},
      {"http://user@127.0.0.1:9000/", "loopback MCP URL must not carry userinfo or a fragment", false},
      {"http://127.0.0.1:9000/#", "loopback MCP URL must not carry userinfo or a fragment", false},
      {"http://localhost:8080/mcp",
       "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS is performed",
       false},
      {"http://10.0.0.1:9000/",
       "10.0.0.1 is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1", false},
      {"http://[::ffff:127.0.0.1]:9000/",
       "::ffff:7f00:1 is not a loopback address; loopback MCP transport is confined to 127.0.0.0/8 and ::1", false},
      {"http://127.0.0.1/mcp", "loopback MCP URL must name an explicit fixed port", false},
      {"http://127.0.0.1:80/mcp", "loopback MCP URL must name an explicit fixed port", false},
      {"http://127.0.0.1:1023/", "loopback MCP port 1023 is privileged; use a fixed port of 1024 or higher", false},
  };
  for (const Case& c : cases) {
    auto target = validate_loopback_mcp_url(c.url);
    // The asserts stop at the first wrong verdict, because the lines after them read either the
    // target or the error, and only one of the two exists.
    if (c.ok) {
      ASSERT_TRUE(target) << c.url << ": " << outcome(target);
      EXPECT_EQ(canonical_loopback_url(*target), c.expected) << c.url;
    } else {
      ASSERT_FALSE(target) << c.url;
      EXPECT_EQ(target.error().code, "config_failed");
      EXPECT_EQ(target.error().message, c.expected) << c.url;
    }
  }
}

// Encodes a field as its length in eight bytes, lowest byte first, followed by its bytes. The
// length keeps neighbouring fields apart: "ab" then "c" can't hash like "a" then "bc".
std::string prefixed(std::string_view field) {
  std::string out(8, '\0');
  std::uint64_t n = field.size();
  // Each round writes the low byte and shifts it away. A length of 300 (0x012C) gives 2C, 01 and
  // six zero bytes.
  for (int i = 0; i < 8; ++i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  return out + std::string(field);
}

TEST(McpLoopbackDigest, TheDigestCoversTheLabelAndTheLengthPrefixedFieldsOnly) {
  // The explicit size 10, eight length bytes and two letters, is needed because a string built
  // from the bare literal would end at its first zero byte.
  EXPECT_EQ(prefixed("ab"), std::string("\x02\0\0\0\0\0\0\0ab", 10));
  // Built by hand in the digest's order: label, name, URL, description, then each header's name
  // and value. The missing description still adds a field of length zero, so it can't be dropped
  // from the sum.
  const std::string expected =
      hex_lower(sha256(std::string(kLoopbackBindingLabel) + prefixed("ab") + prefixed("http://127.0.0.1:9000/") +
                       prefixed("") + prefixed("X-A") + prefixed("1")));
  EXPECT_EQ(mcp_loopback_config_digest("ab", "http://127.0.0.1:9000/", std::nullopt,
                                       std::map<std::string, std::string>{{"X-A", "1"}}),
            expected);
  // Absent and empty description and headers give the same digest.
  EXPECT_EQ(mcp_loopback_config_digest("ab", "u", std::nullopt, std::nullopt),
            mcp_loopback_config_digest("ab", "u", std::string(), std::map<std::string, std::string>{}));
}

// The binding is checked twice, by the program's own verifier and by PyNaCl, so an error shared by
// the program's signing and verifying code would still show.
TEST_F(McpLoopback, ARegisteredBindingVerifiesHereAndUnderAnOutsideVerifier) {
  auto server = mcp_register_loopback_server("local", "http://127.1:9000/mcp", "a description");
  ASSERT_TRUE(server) << outcome(server);
  EXPECT_EQ(server->url, "http://127.0.0.1:9000/mcp");
  ASSERT_TRUE(server->loopback);
  EXPECT_EQ(server->loopback->ip, "127.0.0.1");
  EXPECT_EQ(server->loopback->port, 9000);
  // An Ed25519 signature is 64 bytes, or 512 bits. At six bits a character that takes 86
  // characters of base64url without padding.
  EXPECT_EQ(server->loopback->signature.size(), 86u);
  auto endpoint = verify_loopback_mcp_registration(*server);
  ASSERT_TRUE(endpoint) << outcome(endpoint);
  EXPECT_EQ(endpoint->port, 9000);

  auto identity = foundation::load_device_identity();
  ASSERT_TRUE(identity);
  // The arguments are the public key, the signature and the payload in hex. The lambda restores
  // the padding that Python's decoder wants, for example two "=" for 86 characters. On a mismatch
  // verify raises, so nothing is printed and the exit code is not zero.
  const std::string script =
      "import sys, base64, nacl.signing\n"
      "b = lambda t: base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))\n"
      "nacl.signing.VerifyKey(b(sys.argv[1])).verify(bytes.fromhex(sys.argv[3]), b(sys.argv[2]))\n"
      "print('verified')\n";
  // The payload goes over as hex because a command-line argument can't hold zero bytes.
  const auto payload = hex_lower(loopback_binding_payload(*server, *server->loopback));
  const auto verified =
      run_process({"/usr/bin/python3", "-c", script, identity->public_key, server->loopback->signature, payload});
  EXPECT_EQ(verified.out, "verified\n") << verified.err;
  // Only the URL's path differs here, while the signature and the binding stay. The refusal shows
  // that the signed payload depends on the whole URL, not just on the address and port.
  McpServer other = *server;
  other.url = "http://127.0.0.1:9000/other";
  const auto refused = run_process({"/usr/bin/python3", "-c", script, identity->public_key, server->loopback->signature,
                                    hex_lower(loopback_binding_payload(other, *server->loopback))});
  EXPECT_NE(refused.exit_code, 0);
}

// Each edit is made to a copy of the good registration, so a refusal comes from that edit alone.
// The exact messages tell which check caught it.
TEST_F(McpLoopback, EditsToTheEntryOrItsBindingBreakItButACredentialChangeDoesNot) {
  auto server = mcp_register_loopback_server("local", "http://127.0.0.1:9000/mcp", std::nullopt);
  ASSERT_TRUE(server) << outcome(server);
  auto refusal = [](const McpServer& s) {
    auto endpoint = verify_loopback_mcp_registration(s);
    return endpoint ? std::string("ok") : endpoint.error().code + ": " + endpoint.error().message;
  };
  McpServer changed = *server;
  // The credential is outside both the digest and the signed payload, so an owner can change a
  // token without registering again.
  changed.auth = McpAuth{"bearer", "env:TOKEN", std::nullopt};
  EXPECT_EQ(refusal(changed), "ok");

  changed = *server;
  changed.description = "edited by hand";
  EXPECT_EQ(refusal(changed),
            "config_failed: loopback MCP configuration changed after registration; re-register it from Quillmere "
            "settings");
  changed = *server;
  // The new port would alter the digest as well, yet the refusal names the address or port: that
  // comparison is reported ahead of the digest's.
  changed.url = "http://127.0.0.1:9001/mcp";
  EXPECT_EQ(refusal(changed), "config_failed: loopback MCP registration does not match the configured address or port");
  changed = *server;
  changed.loopback.reset();
  EXPECT_EQ(refusal(changed),
            "config_failed: MCP server local uses loopback_http but has no host-signed registration; register it "
            "from Quillmere settings (agent-added endpoints must be public HTTPS)");
  changed = *server;
  // The configuration digest does not cover this field but the signed payload does, so the failure
  // is the signature's and not a changed configuration.
  changed.loopback->listenerExecutableSha256 = std::string(64, 'a');
  EXPECT_EQ(refusal(changed),
            "config_failed: loopback MCP registration was not signed by this device; re-register it from Quillmere "
            "settings");
  changed = *server;
  // "!" is not in the base64url alphabet, so decoding itself fails.
  changed.loopback->signature += "!";
  EXPECT_EQ(refusal(changed), "config_failed: loopback MCP registration signature is malformed");
  // 84 characters decode without error, but to 63 bytes, one short of a signature. The assignment
  // also replaces the "!" added above.
  changed.loopback->signature = std::string(84, 'A');
  EXPECT_EQ(refusal(changed), "config_failed: loopback MCP registration signature has an invalid length");

  // A binding that does cover the listener digest still never passes.
  changed = *server;
  // The digest has to be set before signing, since the payload includes it. With a good signature
  // the check moves on to the listener, and the expected text relies on nothing listening on port
  // 9000.
  changed.loopback->listenerExecutableSha256 = std::string(64, 'a');
  auto identity = foundation::load_device_identity();
  ASSERT_TRUE(identity);
  changed.loopback->signature =
      foundation::sign_base64url(identity->key_pair, loopback_binding_payload(changed, *changed.loopback));
  EXPECT_EQ(refusal(changed),
            "transport_failed: no process is listening on loopback port 9000; start the MCP server and retry");

  // Another device's key (a rotated identity) invalidates the binding.
  std::filesystem::remove(foundation::device_identity_path(home.path()));
  // With the old file gone this makes a new key pair, while the registration still carries the
  // signature of the old one.
  ASSERT_TRUE(foundation::ensure_device_identity());
  EXPECT_EQ(refusal(*server),
            "config_failed: loopback MCP registration was not signed by this device; re-register it from Quillmere "
            "settings");
}

// Both entries say "http", so only the address decides which one is turned into loopback_http and
// signed.
TEST_F(McpLoopback, AHandAddedPlainHttpLoopbackEntryIsBoundAtTheNextLoadAndPublicOnesAreLeft) {
  ASSERT_TRUE(mcp_registry_path());
  write_registry(R"({"servers": [
    {"name": "remote", "transport": "http", "url": "https://mcp.example.com/v1"},
    {"name": "local", "transport": "http", "url": "http://127.0.0.1:7000/x", "description": "mine"}]})");
  auto servers = load_and_migrate_mcp_registry(registry());
  ASSERT_TRUE(servers) << outcome(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].transport, "http");
  EXPECT_FALSE((*servers)[0].loopback);
  EXPECT_EQ((*servers)[1].transport, "loopback_http");
  EXPECT_EQ((*servers)[1].url, "http://127.0.0.1:7000/x");
  EXPECT_TRUE(verify_loopback_mcp_registration((*servers)[1]));
  // Reading the file again and comparing it with the returned list shows that the migration was
  // saved, not just applied in memory.
  auto stored = load_mcp_registry(registry());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *servers);
  // Nothing changes at the next load.
  const std::string text = read_text_file(registry());
  ASSERT_TRUE(load_and_migrate_mcp_registry(registry()));
  // A migrated entry must be left alone. Signing or rewriting it at each load would make the
  // file's text differ here.
  EXPECT_EQ(read_text_file(registry()), text);
}

TEST_F(McpLoopback, RegistrationRefusesBadNamesTakenNamesAndAnUnreadableRegistry) {
  // The first name has 65 characters, one over the limit. The others hold a space, hold a slash,
  // or are empty.
  for (const std::string& name : {std::string(65, 'a'), std::string("a b"), std::string("a/b"), std::string()}) {
    auto refused = mcp_register_loopback_server(name, "http://127.0.0.1:9000/", std::nullopt);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "name must be 1..=64 url-safe characters");
  }
  ASSERT_TRUE(mcp_register_loopback_server("local", "http://127.0.0.1:9000/", std::nullopt));
  // The port differs from the first registration, so it is the name alone that counts as taken.
  auto again = mcp_register_loopback_server("local", "http://127.0.0.1:9001/", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "that MCP server is already registered; remove it before re-registering");

  // The JSON is cut off in the middle of an entry. Registration has to stop there, because writing
  // a new list would lose the entry the owner still has in the file.
  write_registry("{\"servers\": [{\"name\": \"kept\"");
  auto unreadable = mcp_register_loopback_server("other", "http://127.0.0.1:9002/", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "config_failed");
  EXPECT_TRUE(unreadable.error().message.starts_with("parse mcp-servers.json: ")) << unreadable.error().message;
  EXPECT_EQ(read_text_file(registry()), "{\"servers\": [{\"name\": \"kept\"");
}

TEST_F(McpLoopback, WithoutADeviceIdentityNothingIsBound) {
  // SetUp made an identity, so it is taken away first.
  std::filesystem::remove(foundation::device_identity_path(home.path()));
  auto refused = mcp_register_loopback_server("local", "http://127.0.0.1:9000/", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("device identity unavailable: ")) << refused.error().message;
  ASSERT_TRUE(mcp_registry_path());
  write_registry(R"({"servers": [{"name": "local", "transport": "http", "url": "http://127.0.0.1:7000/x"}]})");
  auto servers = load_and_migrate_mcp_registry(registry());
  ASSERT_TRUE(servers);
  // Here the missing key is not an error. The load succeeds and the entry stays plain http without
  // a binding, whereas a direct registration is refused.
  EXPECT_EQ((*servers)[0].transport, "http");
}

}  // namespace
}  // namespace zorvik::test

namespace zorvik::test {
namespace {

class McpCommands : public McpHome {};

// Goes through the command bodies that take JSON arguments, where a failure comes back as an
// object with kind and message instead of an Error.
TEST_F(McpCommands, ThePagesRegisterALoopbackServerAndListTheRegistry) {
  // A null description is accepted and counts as none given. The URL has no path, so the reply
  // shows it with "/" added.
  const Json args{{"name", "local"}, {"url", "http://[::1]:9000"}, {"description", nullptr}};
  const foundation::CommandRequest add{.name = "mcp_register_loopback_server", .args = args};
  auto added = mcp::mcp_register_loopback_server_body(add);
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_EQ((*added)["url"], "http://[::1]:9000/");
  EXPECT_EQ((*added)["loopback"]["ip"], "::1");
  auto again = mcp::mcp_register_loopback_server_body(add);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().dump(),
      R"({"kind":"config_failed","message":"that MCP server is already registered; remove it before re-registering"})");

  const Json none = Json::object();
  auto listed = mcp::mcp_list_servers_body({.name = "mcp_list_servers", .args = none});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["config_path"], registry().string());
  ASSERT_EQ((*listed)["servers"].size(), 1u);
  // The listing gives an entry in exactly the form the registration returned, so a page can use
  // either one.
  EXPECT_EQ((*listed)["servers"][0].dump(), added->dump());
}

}  // namespace
}  // namespace zorvik::test
