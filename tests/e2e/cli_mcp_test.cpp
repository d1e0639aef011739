// `--cli-mcp-list`, `--cli-mcp-tools SERVER` and `--cli-mcp-providers` as whole processes: the
// seeded registry on a fresh home, a hand-added loopback entry signed at the next listing, the
// tools of a reference server its owner started and registered, and the usage and failure lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "core/foundation/device_identity.h"
#include "core/mcp/loopback.h"
#include "core/mcp/registry.h"
#include "support/mcp_reference_server.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh home that the child processes and the library calls made in this process
// both use.
class CliMcp : public ::testing::Test {
 public:
  // Must stay above the two variables: members are initialised in order of declaration, and
  // `home_env` needs the folder's path.
  TempDir home;
  // Set in this process as well, since the library calls in these tests take no home path of their
  // own.
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  // Runs before any child starts, so a binding signed by a child can be verified here against the
  // same identity. A failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(foundation::ensure_device_identity()); }

  fs::path registry() const { return home.path() / ".zorvik-studio" / "mcp-servers.json"; }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), zorvik_testing_bin());
    return run_process(args, {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  }
};

TEST_F(CliMcp, AFreshHomeListsTheSeededEmptyRegistryAndAHandAddedEntryComesBackSigned) {
  const ProcessResult fresh = run({"--cli-mcp-list"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  // The path is pasted in unescaped, so the temporary folder's name must hold nothing that JSON
  // would escape.
  EXPECT_EQ(fresh.out, "{\n  \"config_path\": \"" + registry().string() + "\",\n  \"servers\": []\n}\n");
  const std::string seeded = read_text_file(registry());
  EXPECT_EQ(std::count(seeded.begin(), seeded.end(), '\n'), 3) << seeded;

  // Written as by hand: plain "http", no description, no header name and no loopback block. The
  // listing must turn the transport into "loopback_http" and take port 8931 from the URL.
  write_file(registry(), R"({"servers": [{"name": "local", "transport": "http", "url": "http://127.0.0.1:8931/mcp",
                                          "auth": {"kind": "bearer", "value_ref": "literal:shown-as-stored"}}]})");
  const ProcessResult listed = run({"--cli-mcp-list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json out = Json::parse(listed.out);
  const Json& entry = out["servers"][0];
  EXPECT_EQ(entry["transport"], "loopback_http");
  EXPECT_EQ(entry["auth"]["value_ref"], "literal:shown-as-stored");
  // Optional fields the entry left out are printed as null, not dropped.
  EXPECT_EQ(entry["auth"]["header_name"], nullptr);
  EXPECT_EQ(entry["description"], nullptr);
  EXPECT_EQ(entry["loopback"]["port"], 8931);
  // Read from the file rather than from the output, to check what the listing left on disk.
  auto stored = mcp::load_mcp_registry(registry());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(mcp::verify_loopback_mcp_registration(stored->front())) << "the binding verifies in this process too";

  // Cut off in the middle of the array. Only the start and end of the message are compared, as the
  // text between them is the parser's own.
  write_file(registry(), "{\"servers\": [");
  const ProcessResult broken = run({"--cli-mcp-list"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("mcp_list_servers failed: parse mcp-servers.json: ")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with(" (config_failed)\n")) << broken.err;
}

TEST_F(CliMcp, TheToolsOfARegisteredReferenceServerAreListedWithTheirSchemas) {
  McpReferenceServer server;
  // Registered from this process; the child finds the entry through the shared home.
  ASSERT_TRUE(mcp::mcp_register_loopback_server("everything", server.url(), "started by its owner"));
  const ProcessResult listed = run({"--cli-mcp-tools", "everything"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json out = Json::parse(listed.out);
  EXPECT_EQ(out["server"], "everything");
  ASSERT_EQ(out["tools"].size(), 5u);
  // Offset 4 is the brace, the newline and two spaces of indent. The raw text is searched because
  // the order of keys is the point.
  EXPECT_EQ(listed.out.find("\"server\""), 4u) << "server comes first";
  // Compared index by index, so the server's order must survive; its `inputSchema` is printed as
  // `input_schema`.
  const Json expected = McpReferenceServer::tool_list();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out["tools"][i]["name"], expected[i]["name"]);
    EXPECT_EQ(out["tools"][i]["description"], expected[i]["description"]);
    EXPECT_EQ(out["tools"][i]["input_schema"], expected[i]["inputSchema"]);
  }

  // Server names are matched with their case, so "Everything" is unknown although "everything" is
  // registered.
  const ProcessResult other_case = run({"--cli-mcp-tools", "Everything"});
  EXPECT_EQ(other_case.exit_code, 1);
  EXPECT_EQ(other_case.err,
            "mcp_list_tools failed: no server named Everything in mcp-servers.json \u2014 run --cli-mcp-list to see "
            "what's configured (unknown_server)\n");
  // A missing argument exits with 2, a failed call with 1.
  const ProcessResult usage = run({"--cli-mcp-tools"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: --cli-mcp-tools SERVER\n");

  // The entry stays registered, so the name is still found and the failure comes from the
  // connection. The port is read after the stop, so the object has to keep it.
  server.stop();
  const ProcessResult gone = run({"--cli-mcp-tools", "everything"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "mcp_list_tools failed: no process is listening on loopback port " +
                          std::to_string(server.port()) + "; start the MCP server and retry (transport_failed)\n");
}

TEST_F(CliMcp, TheProviderCatalogueIsPrintedAsAnArray) {
  const ProcessResult listed = run({"--cli-mcp-providers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json out = Json::parse(listed.out);
  ASSERT_TRUE(out.is_array());
  EXPECT_EQ(out.size(), 9u);
  // Checked on the raw text: two-space indent, with `key` as the first field of the first
  // provider.
  EXPECT_TRUE(listed.out.starts_with("[\n  {\n    \"key\": "));
}

}  // namespace
}  // namespace zorvik::test
