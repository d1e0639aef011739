// The JSON-RPC client against the reference server on the loopback: the handshake and the
// session's end, the five tools, paging, event streams and progress, the stop mid-call, a server
// that is gone or runs as another user, the framing table of the hand-written HTTP/1.1 client,
// handshake answers it refuses, and the HTTPS road through a TLS relay with an "env:" credential.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "core/foundation/input_halt.h"
#include "core/mcp/loopback.h"
#include "core/mcp/registry.h"
#include "core/mcp/transport.h"
#include "core/web/host_lookup.h"
#include "mcp_home.h"
#include "platform/loopback_socket.h"
#include "platform/socket_owner.h"
#include "support/input_halt_reset.h"
#include "support/loopback_tls_server.h"
#include "support/mcp_reference_server.h"

namespace zorvik::test {
namespace {

using namespace zorvik::mcp;

// Exercises the MCP client over real connections and checks both what it returns and what the
// server recorded. A test registers the server as a loopback entry, then passes that entry to the
// paged listing, which runs under an outbound lease, or to a single call; either one opens its own
// session with a handshake. Scripted answers replace the reply to the request after the handshake,
// which lets the tables feed in broken framing and streams. The read limit and the stop are shared
// state, so the fixture resets both after each test.
class McpTransport : public McpHome {
 public:
  void TearDown() override {
    test_seams::set_loopback_limits(std::nullopt);
    clear_input_halt();
  }

  // The failure is recorded with EXPECT because ASSERT needs a function that returns void. The
  // caller then gets an empty entry and runs on with it. The name serves as the registry key, so
  // two servers in one test need different names.
  McpServer registered(const McpReferenceServer& server, std::string name = "everything") {
    auto entry = mcp_register_loopback_server(name, server.url(), std::nullopt);
    EXPECT_TRUE(entry) << outcome(entry);
    return entry ? *entry : McpServer{};
  }

  // Success and failure become one kind of text, so a table can hold either as a plain string. The
  // "ok: " prefix keeps a reply from being mistaken for an error.
  static std::string failure(const Result<Json>& reply) {
    return reply ? "ok: " + json_text(*reply) : reply.error().code + ": " + reply.error().message;
  }

  // Each tool must have a text name, as the conversion throws on anything else.
  static std::vector<std::string> names(const Json& tools) {
    std::vector<std::string> out;
    for (const Json& tool : tools) out.push_back(tool["name"].get<std::string>());
    return out;
  }

  static Json call_params(std::string tool, Json arguments) {
    return Json{{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  }
};

// Listings are compared as vectors, so the order counts as well as the names.
const std::vector<std::string> kFiveTools{"echo", "get-sum", "get-tiny-image", "get-resource-reference",
                                          "trigger-long-running-operation"};

TEST_F(McpTransport, AListingIsOneSessionOpenedByTheHandshakeAndEndedByItsDelete) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto tools = list_mcp_tools_paged(entry, *lease);
  ASSERT_TRUE(tools) << outcome(tools);
  EXPECT_EQ(names(*tools), kFiveTools);
  EXPECT_EQ((*tools)[0]["inputSchema"], McpReferenceServer::tool_list()[0]["inputSchema"]);

  const auto requests = server.requests();
  // One listing takes four requests: the initialize, the notification that it is complete, the
  // tools/list and the closing DELETE.
  ASSERT_EQ(requests.size(), 4u);
  const Json init = Json::parse(requests[0].body);
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["params"]["clientInfo"]["name"], "zorvik-studio");
  EXPECT_EQ(init["params"]["capabilities"], Json::object());
  // The server issues the session id in its answer to this request, so there is nothing to send
  // yet.
  EXPECT_FALSE(requests[0].has_header("mcp-session-id"));
  // A JSON-RPC notification has no id and gets no reply.
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  const Json list = Json::parse(requests[2].body);
  // The notification uses up no id, so the listing's id is the handshake's plus one. Comparing the
  // raw text also fixes the compact form and the sorted keys.
  EXPECT_EQ(requests[2].body, R"({"id":)" + std::to_string(init["id"].get<std::uint64_t>() + 1) +
                                  R"(,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(list["method"], "tools/list");
  EXPECT_EQ(requests[3].method, "DELETE");
  const std::string session = requests[1].header("mcp-session-id");
  EXPECT_EQ(session.size(), 32u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/mcp");
    EXPECT_EQ(requests[i].header("accept"), "application/json, text/event-stream") << i;
    EXPECT_EQ(requests[i].header("connection"), "close");
    EXPECT_EQ(requests[i].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    // The session id and the agreed protocol version are known only after the first answer, so the
    // checks below start at the second request. They include the DELETE.
    if (i == 0) continue;
    EXPECT_EQ(requests[i].header("mcp-session-id"), session) << i;
    EXPECT_EQ(requests[i].header("mcp-protocol-version"), "2025-06-18") << i;
  }
  // The server must also have acted on the DELETE: a session left open would still be counted.
  EXPECT_EQ(server.live_sessions(), 0u);
}

TEST_F(McpTransport, PagedAndStreamedListingsJoinToTheSameTools) {
  // The same five tools must come back whether they arrive in pages, as an event stream, over IPv6
  // or through a dual-stack listener.
  for (const McpServerPlace& place : {McpServerPlace{.page_size = 2}, McpServerPlace{.event_stream = true},
                                      McpServerPlace{.ipv6 = true}, McpServerPlace{.dual_stack = true}}) {
    McpReferenceServer server(place);
    // The four servers are registered in the same home, and the port gives each a name of its own.
    const McpServer entry = registered(server, "s" + std::to_string(server.port()));
    auto lease = foundation::take_outbound_lease();
    ASSERT_TRUE(lease);
    auto tools = list_mcp_tools_paged(entry, *lease);
    ASSERT_TRUE(tools) << server.url() << ": " << outcome(tools);
    EXPECT_EQ(names(*tools), kFiveTools) << server.url();
    std::size_t lists = 0;
    for (const auto& request : server.requests())
      if (request.body.find("tools/list") != std::string::npos) ++lists;
    // Five tools at two to a page arrive as 2, 2 and 1, hence three requests. The other servers
    // send them in one.
    EXPECT_EQ(lists, place.page_size == 2 ? 3u : 1u);
  }
}

TEST_F(McpTransport, EachToolAnswersAsTheServerSent) {
  // With event streams on, these replies also have to be taken out of their stream framing before
  // they are parsed.
  McpReferenceServer server({.event_stream = true});
  const McpServer entry = registered(server);
  auto echo = call_loopback_mcp_http(entry, "tools/call", call_params("echo", {{"message", "hi there"}}));
  ASSERT_TRUE(echo) << failure(echo);
  EXPECT_EQ((*echo)["result"]["content"][0]["text"], "Echo: hi there");
  auto sum = call_loopback_mcp_http(entry, "tools/call", call_params("get-sum", {{"a", 2}, {"b", 3.5}}));
  ASSERT_TRUE(sum) << failure(sum);
  EXPECT_EQ((*sum)["result"]["content"][0]["text"], "The sum of 2.0 and 3.5 is 5.5.");
  auto image = call_loopback_mcp_http(entry, "tools/call", call_params("get-tiny-image", Json::object()));
  ASSERT_TRUE(image) << failure(image);
  // The image is the second content item, not the first.
  const Json& item = (*image)["result"]["content"][1];
  EXPECT_EQ(item["mimeType"], "image/png");
  auto png = base64::decode(item["data"].get<std::string>(), base64::Form::standard);
  ASSERT_TRUE(png);
  // The first four bytes of the PNG signature show that the data came through the base64 decoding
  // intact.
  EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
  auto resource =
      call_loopback_mcp_http(entry, "tools/call", call_params("get-resource-reference", {{"resourceId", 7}}));
  ASSERT_TRUE(resource) << failure(resource);
  EXPECT_EQ((*resource)["result"]["content"][0]["resource"]["uri"], "test://static/resource/7");
  auto unknown = call_loopback_mcp_http(entry, "tools/call", call_params("no-such-tool", Json::object()));
  ASSERT_TRUE(unknown) << failure(unknown);  // a JSON-RPC error is the server's answer, not a failure
  // JSON-RPC reserves this code for invalid parameters.
  EXPECT_EQ((*unknown)["error"]["code"], -32602);
}

TEST_F(McpTransport, AProgressTokenGetsTheProgressEventsAndThenTheReply) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  Json params = call_params("trigger-long-running-operation", {{"duration", 0.3}, {"steps", 3}});
  // The token asks for progress notifications. They share the stream with the reply, so the client
  // has to read past them to reach the message that answers its request.
  params["_meta"] = {{"progressToken", "p1"}};
  auto reply = call_loopback_mcp_http(entry, "tools/call", params);
  ASSERT_TRUE(reply) << failure(reply);
  EXPECT_EQ((*reply)["result"]["content"][0]["text"],
            "Long running operation completed. Duration: 0.3 seconds, Steps: 3.");
}

TEST_F(McpTransport, TheStopEndsACallInItsMiddleAndNothingMoreIsSent) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  Json params = call_params("trigger-long-running-operation", {{"duration", 20}, {"steps", 20}});
  // The token is a number here and text in the test above; the protocol allows both.
  params["_meta"] = {{"progressToken", 1}};
  auto pending = std::async(std::launch::async, [&] { return call_loopback_mcp_http(entry, "tools/call", params); });
  // The operation lasts 20 seconds, so one second in, the call is under way and far from its
  // natural end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stopped_at = std::chrono::steady_clock::now();
  foundation::input_halt_engage(nullptr);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const auto reply = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  ASSERT_FALSE(reply);
  // The stop has its own code, so a caller can tell it from a transport failure.
  EXPECT_EQ(reply.error().code, "halted");
  // The pause gives a late DELETE time to arrive before the record is checked. After a stop the
  // session is left open on the server, since ending it would mean sending again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& request : server.requests()) EXPECT_NE(request.method, "DELETE");
}

TEST_F(McpTransport, AServerThatIsGoneOrAnotherUsersListenerGetsNothing) {
  auto server = std::make_unique<McpReferenceServer>();
  const McpServer entry = registered(*server);
  // The port has to be saved before the server is destroyed. The entry stays registered for it,
  // which is what lets another process take the port over below.
  const auto port = server->port();
  server.reset();
  auto gone = call_loopback_mcp_http(entry, "tools/list", Json::object());
  EXPECT_EQ(failure(gone), "transport_failed: no process is listening on loopback port " + std::to_string(port) +
                               "; start the MCP server and retry");

  // Another user listens on the port: we connect, ask the kernel who owns the other end, and
  // close without sending a byte.
  TempDir spool;
  // The script takes the port that was just freed and prints how many bytes it receives. A
  // connection closed without data makes recv return nothing, which prints as 0.
  const auto argv =
      as_another_user({"/usr/bin/python3", "-c",
                       "import socket, sys\n"
                       "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); print('listening', flush=True)\n"
                       "c, _ = s.accept(); c.settimeout(3); print('received', len(c.recv(100)), flush=True)\n",
                       std::to_string(port)});
  if (!argv) GTEST_SKIP() << "switching users needs root";
  auto listener = std::async(std::launch::async, [&] { return run_process(*argv, {.timeout_seconds = 10}); });
  // Python needs a moment to start. Calling earlier would find no listener and test the previous
  // case again.
  ASSERT_TRUE(wait_until([&] { return platform::loopback_listener_owner(port).has_value(); }, 5));
  auto refused = call_loopback_mcp_http(entry, "tools/list", Json::object());
  EXPECT_EQ(failure(refused), "transport_failed: the loopback MCP server on port " + std::to_string(port) +
                                  " runs as another user; nothing was sent");
  const auto result = listener.get();
  // The refusal message is the client's own word; this output is the other side's proof that no
  // byte arrived.
  EXPECT_EQ(result.out, "listening\nreceived 0\n") << result.err;
}

// No length is added here, so unless a case names its own framing, the body ends where the server
// closes the connection.
std::string http(std::string_view status_and_headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_and_headers) + "\r\n\r\n" + std::string(body);
}

TEST_F(McpTransport, AListingThatPagesOnAndOnOrGrowsPastItsBoundIsRefused) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  // Each page offers another cursor, so the listing has no end of its own. The cursor repeats as
  // well, yet it is the page count that ends it.
  const std::string endless = R"({"jsonrpc":"2.0","id":0,"result":{"tools":[{"name":"t"}],"nextCursor":"again"}})";
  for (std::size_t i = 0; i < kMaxToolPages; ++i) server.script_answer(http("200 OK", endless));
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto paged = list_mcp_tools_paged(entry, *lease);
  EXPECT_EQ(outcome(paged), "transport_failed: MCP server paged its tool list past 16 pages");

  // Each page is about 1.1 MB and passes by itself; eight of them make some 8.8 MB. That is fewer
  // than 16 pages, so the refusal must come from the total size.
  const std::string filler(1'100'000, 'x');
  const std::string big = R"({"jsonrpc":"2.0","id":0,"result":{"tools":[{"name":"t","description":")" + filler +
                          R"("}],"nextCursor":"more"}})";
  for (int i = 0; i < 8; ++i) server.script_answer(http("200 OK", big));
  auto grown = list_mcp_tools_paged(entry, *lease);
  EXPECT_EQ(outcome(grown), "transport_failed: MCP server's tool list exceeded its bound");
}

TEST_F(McpTransport, TheLoopbackFramingTable) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  struct Case {
    std::string raw;
    std::string expected;  // "ok: <reply>" or "code: message"
  };
  // Blanks are valid JSON whitespace, so the array made from them is correct JSON and only its
  // size can be refused.
  const std::string big(8'388'700, ' ');
  // Each line adds 14 bytes, so the loop stops just past the raw bound. The body in that case is a
  // mere "[]", which leaves the trailers as the only reason to refuse.
  std::string trailers;
  while (trailers.size() <= kLoopbackRawBound) trailers += "X-Trailer: 1\r\n";
  // The object {"x":12} is exactly 8 bytes, so a length of 8 fits and 20 leaves the body short.
  // Two differing lengths are refused even though the first would fit. Chunks of 3 and 2 bytes
  // join to [1,2], and what follows the last chunk is ignored. A chunk that promises 5 bytes and
  // brings 3 is truncated; one with its 5 bytes but no line end after them is malformed. Sixteen F
  // digits are the largest 64-bit number, which must not wrap round when added to a position.
  const std::vector<Case> cases{
      // A body ends at its Content-Length: what follows belongs to no reply.
      {http("200 OK\r\nContent-Length: 8", R"({"x":12}{"y":1})"), R"(ok: {"x":12})"},
      {http("200 OK\r\nContent-Length: 20", R"({"x":12})"),
       "transport_failed: loopback MCP response body was cut short"},
      {http("200 OK\r\nContent-Length: 8\r\nContent-Length: 9", R"({"x":12})"),
       "transport_failed: loopback MCP response Content-Length was invalid"},
      {http("200 OK\r\nContent-Length: -1", R"({"x":12})"),
       "transport_failed: loopback MCP response Content-Length was invalid"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "3\r\n[1,\r\n2\r\n2]\r\n0\r\nX-Trailer: 1\r\n\r\nextra"),
       "ok: [1,2]"},
      {"", "transport_failed: loopback MCP response had no header terminator"},
      {http("302 Found\r\nLocation: http://127.0.0.1:1/", ""),
       "transport_failed: loopback MCP endpoint answered with a redirect; redirects are not followed"},
      {http("204 No Content", ""), "transport_failed: invalid JSON response: "},
      {http("200 OK\r\nTRANSFER-ENCODING: CHUNKED", "5\r\n[1,2]\r\n0\r\n\r\n"), "ok: [1,2]"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "5;ext=1\r\n[1,2]\r\n0\r\n\r\n"), "ok: [1,2]"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "5\r\n[1]"), "transport_failed: truncated chunked body"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "5\r\n[1,2]"), "transport_failed: malformed chunked body"},
      // A chunk's data is followed by CRLF and nothing else.
      {http("200 OK\r\nTransfer-Encoding: chunked", "3\r\n[1,XX2\r\n2]\r\n0\r\n\r\n"),
       "transport_failed: malformed chunked body"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "zz\r\n[1,2]\r\n0\r\n\r\n"),
       "transport_failed: malformed chunk size"},
      {http("200 OK\r\nTransfer-Encoding: chunked", "FFFFFFFFFFFFFFFF\r\n[1,2]\r\n0\r\n\r\n"),
       "transport_failed: truncated chunked body"},
      {http("abc", "{}"), "transport_failed: loopback MCP response status line was invalid"},
      {http("99999 OK", "{}"), "transport_failed: loopback MCP response status line was invalid"},
      {http("500 Internal Server Error", "{}"), "transport_failed: loopback MCP endpoint returned HTTP 500"},
      {http("200 OK", "\xff\xfe"), "transport_failed: non-utf8 response: "},
      {http("200 OK", "[" + big + "]"), "transport_failed: loopback MCP response body exceeded its bound"},
      // Framing that is no body still counts against what one response may send.
      {http("200 OK\r\nTransfer-Encoding: chunked", "2\r\n[]\r\n0\r\n" + trailers),
       "transport_failed: loopback MCP response exceeded its bound"},
  };
  for (const Case& c : cases) {
    // The handshake runs as usual, and this answer is then given to the tools/list request.
    server.script_answer(c.raw);
    const std::string got = failure(call_loopback_mcp_http(entry, "tools/list", Json::object()));
    // Only the beginning is compared, because the parser's own wording follows messages such as
    // "invalid JSON response: ". The output is cut short since some cases are megabytes long.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.raw.substr(0, 80) << "\n got: " << got.substr(0, 200);
  }
}

// A server that goes on sending is refused at the body's bound as the bytes arrive, whether its
// head promised too much or it never said how much: the refusal does not wait for the server to
// stop or for the read's deadline.
TEST_F(McpTransport, ABodyPastItsBoundIsRefusedWhileTheServerStillHoldsTheConnection) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  // Before the bound was checked on each piece, these waited for this limit and timed out.
  test_seams::set_loopback_limits(std::chrono::seconds(8));
  const std::string over(kLoopbackBodyBound + 1, ' ');
  // The first two are refused after three bytes of body, on the promised length alone; the second
  // promises 2^64 - 1, the largest unsigned 64-bit value. The third names no length, so the bytes
  // that arrive must be counted. In the fourth the chunk size is hexadecimal: 800001 is 8,388,609
  // bytes.
  const std::vector<std::string> answers{
      http("200 OK\r\nContent-Length: " + std::to_string(kLoopbackBodyBound + 1), "[1,"),
      http("200 OK\r\nContent-Length: 18446744073709551615", "[1,"),
      http("200 OK", "[" + over),
      http("200 OK\r\nTransfer-Encoding: chunked", "800001\r\n[" + over),
  };
  for (const std::string& raw : answers) {
    SCOPED_TRACE(raw.substr(0, 60));
    // The server holds the connection for 20 seconds, longer than the 8-second read limit. A
    // client that waited for the close would time out and fail with a different message.
    server.script_answer(raw, std::chrono::seconds(20));
    EXPECT_EQ(failure(call_loopback_mcp_http(entry, "tools/list", Json::object())),
              "transport_failed: loopback MCP response body exceeded its bound");
  }
}

// Servers keep a connection open after their answer whatever the client asks, and close it only
// once idle: every reply ends where its own framing says, never at that close.
TEST_F(McpTransport, RepliesEndAtTheirFramingWhileTheServerHoldsTheConnectionOpen) {
  // One wait for the server's close would cost five seconds, so the time limits below would show
  // it.
  constexpr auto kIdle = std::chrono::seconds(5);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "event streams" : "JSON values");
    McpReferenceServer server({.event_stream = stream, .keep_alive = kIdle});
    const McpServer entry = registered(server, stream ? "kept-stream" : "kept-json");
    auto lease = foundation::take_outbound_lease();
    ASSERT_TRUE(lease);
    auto start = std::chrono::steady_clock::now();
    auto tools = list_mcp_tools_paged(entry, *lease);
    // The listing makes four requests, and none of them may wait for the idle close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(tools) << outcome(tools);
    EXPECT_EQ(names(*tools), kFiveTools);

    // The clock restarts here and covers both calls that follow, the 0.2-second operation
    // included.
    start = std::chrono::steady_clock::now();
    const auto echoed = call_loopback_mcp_http(entry, "tools/call", call_params("echo", {{"message", "hi"}}));
    ASSERT_TRUE(echoed) << failure(echoed);
    EXPECT_EQ((*echoed)["result"]["content"][0]["text"], "Echo: hi");
    // Progress events, then the reply, in chunks of a stream the server keeps open.
    Json params = call_params("trigger-long-running-operation", {{"duration", 0.2}, {"steps", 2}});
    params["_meta"] = {{"progressToken", 7}};
    const auto progressed = call_loopback_mcp_http(entry, "tools/call", params);
    ASSERT_TRUE(progressed) << failure(progressed);
    EXPECT_EQ((*progressed)["result"]["content"][0]["text"],
              "Long running operation completed. Duration: 0.2 seconds, Steps: 2.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kIdle);
  }

  // An event stream the server holds open after the reply: the reply ends the reading.
  McpReferenceServer server;
  const McpServer entry = registered(server);
  // Reading the counter uses up an id. If it returns 10, the initialize takes 11 and the
  // tools/list takes 12, which is the returned value plus two.
  const std::string id = std::to_string(next_mcp_request_id() + 2);
  // The line that starts with a colon is a comment in the event-stream format and yields no event.
  // The reply event that follows ends with a blank line, which completes it while the connection
  // is still open.
  server.script_answer(http("200 OK\r\nContent-Type: text/event-stream",
                            ": waiting\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}\r\n\r\n"),
                       kIdle);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(call_loopback_mcp_http(entry, "tools/list", Json::object())),
            R"(ok: {"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(McpTransport, AnEventStreamGivesTheFirstReplyWithTheRequestsIdAndSkipsTheRest) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  // The content type is what makes the client read the body as events instead of as one JSON
  // value.
  const std::string head = "200 OK\r\nContent-Type: text/event-stream";
  // The ids: initialize takes one, then the request the next; the scripted answers name the
  // request's id as the one the next call will take plus one.
  struct Case {
    std::string body;  // "$ID" stands for the request's id
    std::string expected;
  };
  // Two data lines of one event join with a line break, which JSON allows between fields. The
  // notification has no id and 999999 belongs to another request, so both are skipped, while an
  // error with the right id does count as the reply. Broken JSON ends the call at once and is not
  // skipped.
  const std::vector<Case> cases{
      {": keep-alive\r\n\r\nevent: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n\r\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":$ID,\r\ndata: \"result\":{\"ok\":true}}\r\n\r\n",
       R"(ok: {"id":$ID,"jsonrpc":"2.0","result":{"ok":true}})"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":999999,\"result\":{}}\n\ndata: "
       "{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-1}}\n\n",
       R"(ok: {"error":{"code":-1},"id":$ID,"jsonrpc":"2.0"})"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":999999,\"result\":{}}\n\n",
       "transport_failed: MCP response stream ended without a reply to request $ID"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}\n",  // no blank line: the event never completed
       "transport_failed: MCP response stream ended without a reply to request $ID"},
      {"data: {broken\n\n", "transport_failed: invalid JSON response: "},
  };
  for (const Case& c : cases) {
    // The call about to run takes the id after the one taken here, then the request the next.
    const std::string id = std::to_string(next_mcp_request_id() + 2);
    auto fill = [&](std::string text) {
      // Every "$ID" is replaced, and the loop ends because the digits put in its place cannot form
      // the mark again.
      for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, id);
      return text;
    };
    server.script_answer(http(head, fill(c.body)));
    const std::string got = failure(call_loopback_mcp_http(entry, "tools/list", Json::object()));
    EXPECT_TRUE(got.starts_with(fill(c.expected))) << c.body << "\n got: " << got;
  }
}

TEST_F(McpTransport, HandshakeAnswersTheClientCannotTrustEndTheCall) {
  struct Case {
    // When this or the session is absent, the server keeps its own normal answer, so each case
    // changes one thing.
    std::optional<std::string> version;
    std::optional<std::string> session;
    std::string expected;
  };
  // A session id may be up to 256 characters: 257 is refused and 256 passes. A carriage return or
  // a blank is refused too, since the id goes back to the server inside a header. The older
  // version 2025-03-26 is accepted, but 2024-11-05 is not.
  const std::vector<Case> cases{
      {"2024-11-05", std::nullopt,
       "transport_failed: MCP server answered protocol version 2024-11-05, which this client does not speak"},
      {std::nullopt, std::string(257, 'a'), "transport_failed: MCP server sent an invalid session id"},
      {std::nullopt, "abc\rInjected: yes", "transport_failed: MCP server sent an invalid session id"},
      {std::nullopt, "a b", "transport_failed: MCP server sent an invalid session id"},
      {"2025-03-26", std::string(256, 'a'), "ok"},
  };
  for (const Case& c : cases) {
    McpReferenceServer server;
    if (c.version) server.answer_protocol_version(*c.version);
    if (c.session) server.answer_session_id(*c.session);
    const McpServer entry = registered(server);
    const auto reply = call_loopback_mcp_http(entry, "tools/list", Json::object());
    EXPECT_TRUE(failure(reply).starts_with(c.expected)) << failure(reply);
    if (c.expected != "ok") {
      // The refused handshake is not followed by a DELETE either.
      EXPECT_EQ(server.requests().size(), 1u) << "nothing after the initialize";
    }
    // Each round starts a new server under the same name, so the registry is removed to let it
    // register afresh.
    std::filesystem::remove(registry());
  }
}

TEST_F(McpTransport, ASilentServerTimesOutOnOneDeadlineForTheWholeRead) {
  McpReferenceServer server;
  const McpServer entry = registered(server);
  test_seams::set_loopback_limits(std::chrono::milliseconds(400));
  // The status line arrives but the headers never end, and the server then holds the connection
  // for three seconds. Part of an answer must not buy the client more time.
  server.script_answer("HTTP/1.1 200 OK\r\n", std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = call_loopback_mcp_http(entry, "tools/list", Json::object());
  EXPECT_EQ(failure(reply), "transport_failed: loopback MCP read timed out");
  // Two seconds is less than the server's three, so the 400 ms deadline must have ended the read
  // and not the close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(McpTransport, EntriesRefusedBeforeAnythingIsSent) {
  McpReferenceServer server;
  McpServer entry = registered(server);
  struct Case {
    McpServer server;
    std::string expected;
  };
  // Each entry below is a copy of the working one with a single aspect spoiled, so its refusal can
  // be traced to that change.
  McpServer stdio = entry;
  stdio.transport = "stdio";
  McpServer plain = entry;
  plain.transport = "http";
  plain.loopback.reset();
  McpServer unbound = entry;
  unbound.loopback.reset();
  McpServer keychain = entry;
  keychain.auth = McpAuth{"bearer", "keychain:ai.zorvik.studio.bearer", std::nullopt};
  McpServer unknown_ref = entry;
  // The misspelled scheme is named in the expected message, but the value after it is not, since
  // it may be a real secret.
  unknown_ref.auth = McpAuth{"bearer", "literl:sk-not-shown", std::nullopt};
  McpServer no_header_name = entry;
  // This entry has two faults, no header name and an unset variable. The variable is reported, so
  // the credential is looked up before the header name is needed.
  no_header_name.auth = McpAuth{"header", "env:ZORVIK_TEST_MCP_UNSET", std::nullopt};
  McpServer missing_secret = entry;
  missing_secret.auth = McpAuth{"bearer", "keychain:zorvik/mcp/none-stored", std::nullopt};
  const std::vector<Case> cases{
      {stdio,
       "transport_failed: transport stdio is not supported (use \"http\" for public HTTPS servers or a "
       "host-registered \"loopback_http\" server)"},
      {plain,
       "config_failed: MCP server everything points at a local address over plain http; register it as a "
       "loopback_http server from Quillmere settings"},
      {unbound, "config_failed: MCP server everything uses loopback_http but has no host-signed registration"},
      {keychain,
       "auth_resolution_failed: credential reference keychain:ai.zorvik.studio.bearer is outside zorvik/mcp/"},
      {unknown_ref,
       "auth_resolution_failed: unrecognized value_ref scheme literl: (expected literal: / env: / keychain:)"},
      {no_header_name, "auth_resolution_failed: env var ZORVIK_TEST_MCP_UNSET unreadable: not set"},
      {missing_secret, "auth_resolution_failed: credential zorvik/mcp/none-stored not found in the secret store"},
  };
  for (const Case& c : cases) {
    const std::string got = failure(call_loopback_mcp_http(c.server, "tools/list", Json::object()));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // A header the owner configured may not break the hand-written request apart. The entry is
  // bound with that header, so only the header check stands in the way.
  McpServer injected = entry;
  injected.headers = std::map<std::string, std::string>{{"X-Note", "a\r\nInjected: 1"}};
  injected.loopback = *make_loopback_binding(injected, *validate_loopback_mcp_url(injected.url), 1);
  EXPECT_EQ(failure(call_loopback_mcp_http(injected, "tools/list", Json::object())),
            "header_invalid: request header value is invalid");
  // The server has recorded nothing so far, not even an initialize, so each refusal above came
  // before the handshake.
  EXPECT_TRUE(server.requests().empty());

  // An empty literal still sends its header, with nothing after the blank.
  McpServer literal = entry;
  literal.auth = McpAuth{"bearer", "literal:", std::nullopt};
  ASSERT_TRUE(call_loopback_mcp_http(literal, "tools/list", Json::object()));
  // The first recorded request is the initialize, so the credential is already sent with the
  // handshake.
  EXPECT_EQ(server.requests().front().header("authorization"), "Bearer ");
}

// The HTTPS road: a TLS relay under a public-looking name in front of the reference server,
// reached through the tests' resolver table and trusted through SSL_CERT_FILE.
TEST_F(McpTransport, TheHttpsRoadCarriesTheEnvCredentialOnEveryRequest) {
  McpReferenceServer upstream;
  LoopbackTlsServer relay(
      [&](ServerExchange& exchange) {
        const RecordedRequest& in = exchange.request();
        std::string out = in.method + " " + in.target + " HTTP/1.1\r\n";
        // Host and Connection describe the hop between client and relay, so they are not passed
        // on. The length is dropped because the relay writes its own below, and a second one would
        // be a duplicate.
        for (const auto& [name, value] : in.headers)
          if (name != "host" && name != "connection" && name != "content-length") out += name + ": " + value + "\r\n";
        // The relay reads the answer until the connection closes, so it has to ask the upstream
        // server to close it.
        out += "Content-Length: " + std::to_string(in.body.size()) + "\r\nConnection: close\r\n\r\n" + in.body;
        auto socket = platform::connect_loopback(upstream.port());
        // A true result from write_all means an error. The relay then returns without an answer.
        if (!socket || socket->write_all(out)) return;
        exchange.send_raw(socket->read_until_closed());
      },
      {.dns_names = {"mcp.test"}});
  TrustedCa trust(relay.ca_pem());
  web::set_test_resolve_entry("mcp.test", {.addresses = {"127.0.0.1"}, .admitted = true, .port = relay.port()});
  ScopedEnv token("ZORVIK_TEST_MCP_TOKEN", "relay-secret");
  // This entry is not registered and has no loopback binding; over public HTTPS the client accepts
  // it without one.
  const McpServer entry{.name = "remote",
                        .transport = "http",
                        .url = "https://mcp.test/mcp",
                        .auth = McpAuth{"bearer", "env:ZORVIK_TEST_MCP_TOKEN", std::nullopt}};
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto tools = list_mcp_tools_paged(entry, *lease);
  // The table is cleared before the first ASSERT that could leave the test, because this fixture's
  // TearDown does not clear it.
  web::clear_test_resolve_table();
  ASSERT_TRUE(tools) << outcome(tools);
  EXPECT_EQ(names(*tools), kFiveTools);
  const auto requests = relay.requests();
  // The same four requests as on the loopback, ending with the DELETE.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].method, "DELETE");
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer relay-secret");

  McpServer keychain = entry;
  keychain.auth = McpAuth{"bearer", "keychain:ai.zorvik.studio.bearer", std::nullopt};
  auto refused = call_loopback_mcp_http(keychain, "tools/list", Json::object());
  EXPECT_EQ(failure(refused),
            "auth_resolution_failed: credential reference keychain:ai.zorvik.studio.bearer is outside zorvik/mcp/");
  // The count is still four, so the refused reference did not lead to a connection through the
  // relay.
  EXPECT_EQ(relay.requests().size(), 4u);
}

}  // namespace
}  // namespace zorvik::test
