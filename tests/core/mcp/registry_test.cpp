// The registry file: its seed, the strict reader's refusals (one bad entry makes the whole file
// unreadable), the writer's form, the per-entry writers, the tool descriptors of a listing, and
// that changers running at once lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/foundation/state_file.h"

#include "core/mcp/loopback.h"
#include "core/mcp/registry.h"
#include "mcp_home.h"

namespace zorvik::test {
namespace {

using namespace zorvik::mcp;

// Tests the registry of MCP servers through its file, comparing exact bytes as well as parsed
// entries. Resolving the path seeds a missing file, loading turns the text into a list of servers,
// and writing puts such a list back. Registration changes the same file, so the last two tests
// check it with several threads at once and with a process killed partway. The fixture's home
// supplies the registry path that the tests share.
class McpRegistry : public McpHome {};

TEST_F(McpRegistry, AFreshHomeIsSeededWithTheFourLineTemplateThatReadsAsEmpty) {
  auto path = mcp_registry_path();
  ASSERT_TRUE(path) << outcome(path);
  EXPECT_EQ(*path, registry());
  const std::string text = read_text_file(*path);
  // The example entry is text inside the "_help" string, which is why its quotes and line breaks
  // are escaped twice. The reader ignores that field, so the example does not count as a server.
  EXPECT_EQ(text,
            "{\n  \"_help\": \"Add MCP servers here. Example entry:\\n{\\n  \\\"name\\\": \\\"zorvik\\\",\\n  "
            "\\\"transport\\\": \\\"http\\\",\\n  \\\"url\\\": \\\"https://mcp.example.com/v1\\\",\\n  \\\"auth\\\": { "
            "\\\"kind\\\": \\\"bearer\\\", \\\"value_ref\\\": \\\"keychain:zorvik/api-key\\\" }\\n}\",\n  \"servers\": "
            "[]\n}");
  // Mode 0600 lets only the file's owner read and write it. Entries can hold literal credentials.
  EXPECT_EQ(mode_of(*path), 0600u);
  auto servers = load_mcp_registry(*path);
  ASSERT_TRUE(servers) << outcome(servers);
  EXPECT_TRUE(servers->empty());
  // An existing file is never touched by resolving the path.
  write_registry("not json");
  ASSERT_TRUE(mcp_registry_path());
  EXPECT_EQ(read_text_file(registry()), "not json");
}

TEST_F(McpRegistry, TheReaderRefusesTheWholeFileForOneBadEntry) {
  struct Case {
    const char* text;
    const char* expected;  // the message begins with this; empty: the file reads
  };
  // Unknown fields such as "comment" are accepted, and a missing "servers" reads as an empty list.
  // Faults within an entry name its index, while a repeated key is reported without one. Port
  // 70000 is a number but above 65535, so its value is at fault; -1 for "registeredAtMs" is
  // reported as a wrong type.
  const Case cases[] = {
      {R"({"_help": "x"})", ""},
      {R"({})", ""},
      {R"({"servers": [{"name": "a", "transport": "http", "url": "https://a.example/", "comment": 1}]})", ""},
      {R"({"servers": [{"name": "a", "transport": "http"}]})",
       "parse mcp-servers.json: servers[0]: missing field `url`"},
      {R"({"servers": [{"name": "a", "name": "b", "transport": "http", "url": "u"}]})",
       "parse mcp-servers.json: duplicate field `name`"},
      {R"({"servers": [{"name": "a", "transport": "http", "url": "u", "loopback": {"registeredAtMs": 1, "ip": "127.0.0.1", "port": 70000, "configSha256": "c", "signature": "s"}}]})",
       "parse mcp-servers.json: servers[0]: invalid value for field `port`"},
      {R"({"servers": [{"name": "a", "transport": "http", "url": "u", "loopback": {"registeredAtMs": -1, "ip": "127.0.0.1", "port": 7000, "configSha256": "c", "signature": "s"}}]})",
       "parse mcp-servers.json: servers[0]: invalid type for field `registeredAtMs`"},
      {R"({"servers": [{"name": "a", "transport": "http", "url": "u", "headers": {"X": 1}}]})",
       "parse mcp-servers.json: servers[0]: invalid type for header `X`"},
      {R"({"servers": [{"name": 5, "transport": "http", "url": "u"}]})",
       "parse mcp-servers.json: servers[0]: invalid type for field `name`"},
      {"{\"servers\": [{\"name\": \"a\",", "parse mcp-servers.json: "},
      {"[]", "parse mcp-servers.json: expected an object"},
  };
  for (const Case& c : cases) {
    auto servers = parse_mcp_registry(c.text);
    // Comparing the pointers would not compare the text, so the expectation is wrapped in a
    // string_view. An empty one must be handled here, since every message starts with the empty
    // string and the check below would prove nothing.
    if (std::string_view(c.expected).empty()) {
      EXPECT_TRUE(servers) << c.text << ": " << outcome(servers);
      continue;
    }
    ASSERT_FALSE(servers) << c.text;
    EXPECT_EQ(servers.error().code, "config_failed");
    EXPECT_TRUE(servers.error().message.starts_with(c.expected)) << c.text << ": " << servers.error().message;
  }
  // The truncated file's fault names where it stands.
  auto truncated = parse_mcp_registry("{\"servers\": [{\"name\": \"a\",");
  EXPECT_NE(truncated.error().message.find("line 1, column"), std::string::npos) << truncated.error().message;
}

TEST_F(McpRegistry, TheWriterSortsKeysWritesAbsentFieldsAsNullAndLeavesOutAnAbsentBinding) {
  ASSERT_TRUE(mcp_registry_path());
  // One entry leaves "auth" out and the other sets it to null. Both must read as the same absent
  // value.
  write_registry(R"({"servers": [
    {"name": "a", "transport": "http", "url": "https://a.example/", "comment": "gone after a write",
     "headers": {"X-b": "2", "X-a": "1"}},
    {"name": "b", "transport": "http", "url": "https://b.example/", "auth": null}]})");
  auto servers = load_mcp_registry(registry());
  ASSERT_TRUE(servers) << outcome(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].auth, (*servers)[1].auth);
  // Writing starts from the parsed entries and not from the old text, so the unknown "comment" is
  // lost and "_help" is replaced by the writer's own.
  ASSERT_TRUE(write_mcp_registry(registry(), *servers));
  EXPECT_EQ(
      read_text_file(registry()),
      "{\n  \"_help\": \"Quillmere writes this file when you say 'connect <something>' in the chat. You can also "
      "edit it by hand. See https://modelcontextprotocol.io for the protocol.\",\n  \"servers\": [\n    "
      "{\n      \"auth\": null,\n      \"description\": null,\n      \"headers\": {\n        \"X-a\": \"1\",\n     "
      "   \"X-b\": \"2\"\n      },\n      \"name\": \"a\",\n      \"transport\": \"http\",\n      \"url\": "
      "\"https://a.example/\"\n    },\n    {\n      \"auth\": null,\n      \"description\": null,\n      "
      "\"headers\": null,\n      \"name\": \"b\",\n      \"transport\": \"http\",\n      \"url\": "
      "\"https://b.example/\"\n    }\n  ]\n}");
  EXPECT_EQ(mode_of(registry()), 0600u);
  auto again = load_mcp_registry(registry());
  ASSERT_TRUE(again);
  // The nulls just written read back as absent, so loading and writing again does not change the
  // list.
  EXPECT_EQ(*again, *servers);
}

TEST_F(McpRegistry, OneEntryIsWrittenInDeclarationOrderCompactAndIndented) {
  // The fifth value of the binding is absent and leaves no key between "configSha256" and
  // "signature". The headers are given as B, A but come out as A, B, because std::map orders its
  // keys.
  McpServer server{.name = "n",
                   .transport = "loopback_http",
                   .url = "http://127.0.0.1:7000/",
                   .auth = McpAuth{"header", "literal:s3cret", "X-Key"},
                   .description = "d",
                   .headers = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}},
                   .loopback = McpLoopbackBinding{5, "127.0.0.1", 7000, "c", std::nullopt, "sig"}};
  EXPECT_EQ(
      serialize_mcp_server(server),
      R"({"name":"n","transport":"loopback_http","url":"http://127.0.0.1:7000/","auth":{"kind":"header","value_ref":"literal:s3cret","header_name":"X-Key"},"description":"d","headers":{"A":"1","B":"2"},"loopback":{"registeredAtMs":5,"ip":"127.0.0.1","port":7000,"configSha256":"c","signature":"sig"}})");
  // The three absent values are not treated alike: "auth" and "headers" are still written as null,
  // while "loopback" disappears.
  server.auth.reset();
  server.headers.reset();
  server.loopback.reset();
  EXPECT_EQ(serialize_mcp_server_pretty(server),
            "{\n  \"name\": \"n\",\n  \"transport\": \"loopback_http\",\n  \"url\": \"http://127.0.0.1:7000/\",\n  "
            "\"auth\": null,\n  \"description\": \"d\",\n  \"headers\": null\n}");
}

TEST_F(McpRegistry, ANameIsFoundExactlyAndTheFirstOfTwoIsTaken) {
  // Two equal names are allowed in the list, so position decides. The lookup for "dup" shows that
  // case counts.
  const std::vector<McpServer> servers{{.name = "Dup", .transport = "http", .url = "1"},
                                       {.name = "Dup", .transport = "http", .url = "2"}};
  auto found = find_mcp_server(servers, "Dup");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "1");
  auto missing = find_mcp_server(servers, "dup");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "unknown_server");
  EXPECT_EQ(missing.error().message,
            "no server named dup in mcp-servers.json \u2014 run --cli-mcp-list to see what's configured");
}

TEST_F(McpRegistry, AToolListingKeepsOnlyObjectsWithATextName) {
  const Json tools = Json::parse(R"([1, {"description": "no name"}, {"name": 5},
                                     {"name": "t", "description": 7, "inputSchema": null},
                                     {"name": "u", "description": "d", "inputSchema": {"type": "object"}}])");
  // The cursor keeps its place between calls. The first call passes over the number, the object
  // without a name and the one whose name is 5, then stops at "t"; the next call goes on from
  // there.
  McpToolCursor cursor(tools);
  auto first = parse_mcp_tool_descriptor(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "t");
  EXPECT_FALSE(first->description);
  // A null schema is kept as a present null, unlike the description 7, which becomes absent for
  // not being text.
  ASSERT_TRUE(first->input_schema);
  EXPECT_TRUE(first->input_schema->is_null());
  auto second = parse_mcp_tool_descriptor(cursor);
  ASSERT_TRUE(second);
  // The key changes on the way out: "inputSchema" from the server becomes "input_schema" here.
  EXPECT_EQ(json_text(mcp_tool_descriptor_to_json(*second)),
            R"({"name":"u","description":"d","input_schema":{"type":"object"}})");
  EXPECT_FALSE(parse_mcp_tool_descriptor(cursor));
}

TEST_F(McpRegistry, ChangersRunningAtOnceLoseNoEntry) {
  // Seeding the file first leaves the threads competing over changes alone, not over who creates
  // it.
  ASSERT_TRUE(mcp_registry_path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop variable moves on while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        // The ports do not collide, since the inner index stays below 10: thread 3 with index 4
        // gets 2034.
        const auto added = mcp_register_loopback_server(
            name, "http://127.0.0.1:" + std::to_string(2000 + t * 10 + i) + "/", std::nullopt);
        EXPECT_TRUE(added) << outcome(added);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto servers = load_mcp_registry(registry());
  ASSERT_TRUE(servers) << outcome(servers);
  // Four threads with five entries each give 20. A change built on an outdated copy of the list
  // would overwrite another thread's entry and leave fewer.
  EXPECT_EQ(servers->size(), 20u);
}

// The registry is replaced whole: a process killed in the middle of a change leaves the list it
// had, every entry readable, at each step of the write.
TEST_F(McpRegistry, AChangerKilledMidWriteLeavesTheEarlierListWhole) {
  using foundation::test_seams::Step;
  ASSERT_TRUE(mcp_register_loopback_server("kept", "http://127.0.0.1:7001/", std::nullopt));
  const std::string before = read_text_file(registry());
  // At each of these steps the new text is still in the temporary file, so the registry must hold
  // its earlier bytes.
  for (const Step stop_at : {Step::temporary_created, Step::piece_written, Step::temporary_synced}) {
    // The child sets the observer in its own copy of the memory, so the parent's later work is not
    // affected. SIGKILL cannot be caught, so no cleanup runs in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      foundation::test_seams::set_step_observer([&](Step step) {
        if (step == stop_at) ::kill(::getpid(), SIGKILL);
      });
      (void)mcp_register_loopback_server("added", "http://127.0.0.1:7002/", std::nullopt);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the step never came, the child would reach _exit(0) and end without a signal, and the
    // test would fail here instead of passing without having tested anything.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child reached the step";
    EXPECT_EQ(read_text_file(registry()), before);
    auto servers = load_mcp_registry(registry());
    ASSERT_TRUE(servers) << outcome(servers);
    // The next round's child also has to reach its step, so whatever a killed one left behind must
    // not block a later change.
    ASSERT_EQ(servers->size(), 1u);
  }
}

}  // namespace
}  // namespace zorvik::test
