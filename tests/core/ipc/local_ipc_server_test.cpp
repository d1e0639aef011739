// The loopback endpoint against real connections: raw requests over sockets for the byte
// rules, and curl as an ordinary HTTP client for the routes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/ipc/local_ipc_routes.h"
#include "ipc_test_support.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// Expected answers are written out whole and compared with everything the socket returned, so a
// changed status line, an extra header or a missing final newline fails a test just as a wrong
// body does.
const std::string kHealth = http_answer(200, "OK", "ok\n");
const std::string kBadRequest = http_answer(400, "Bad Request", "{\"error\":\"bad_request\"}\n");
const std::string kUnauthorized = http_answer(401, "Unauthorized", "{\"error\":\"unauthorized\"}\n");
const std::string kSummoned = http_answer(200, "OK", "{\"ok\":true,\"action\":\"summon\"}\n");
const std::string kHidden = http_answer(200, "OK", "{\"ok\":true,\"action\":\"hide\"}\n");
// Even a valid token gets this 403 from /control. Without a token the answer is the plain 401, so
// the two cases together show that the credential is checked before the refusal is given.
const std::string kControlRefused = http_answer(
    403, "Forbidden",
    "{\"ok\":false,\"error\":\"broker_required\",\"message\":\"Local IPC cannot authorize native control; use the "
    "governed tool broker.\"}\n");

// Both arguments are pasted into the JSON as they stand, so the caller passes them already
// escaped: for the path /a"b\c a case gives /a\"b\\c. That keeps the expected escaping visible in
// the case instead of computing it here.
std::string not_found(std::string_view escaped_method, std::string_view escaped_path) {
  return http_answer(404, "Not Found",
                     "{\"error\":\"not_found\",\"method\":\"" + std::string(escaped_method) + "\",\"path\":\"" +
                         std::string(escaped_path) + "\"}\n");
}

// The count is in characters, not bytes: h, é, l, l, o is 5 although its UTF-8 form takes 6 bytes.
std::string sent(int chars) {
  return http_answer(200, "OK", "{\"ok\":true,\"sent_chars\":" + std::to_string(chars) + "}\n");
}

// Replaces each {T}, searching from the start again after every replacement. A token that itself
// contained {T} would therefore keep this loop running forever.
std::string with_token(std::string text, const std::string& token) {
  for (auto pos = text.find("{T}"); pos != std::string::npos; pos = text.find("{T}")) text.replace(pos, 3, token);
  return text;
}

// Content-Length is taken from the body before with_token runs, so the body must not contain {T}:
// the replacement would change its size and the length would no longer match. The credential line
// may hold it, since header bytes are not counted.
std::string post_send(std::string_view body, std::string_view credential = "X-Quillmere-IPC-Token: {T}") {
  return "POST /send HTTP/1.1\r\n" + std::string(credential) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// One request with its complete answer and the calls the shell must have recorded, in order. An
// empty call list is an expectation too: the request must not have touched the window or emitted
// anything.
struct RouteCase {
  const char* name;
  std::string request;  // "{T}" stands for the endpoint's token
  std::string answer;
  std::vector<std::string> calls;
  // GoogleTest finds this through argument-dependent lookup and prints the case name in failures.
  // Without it the parameter would be shown as a dump of the struct's bytes.
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

// Each case starts its own endpoint, so recorded calls cannot leak from one case to the next.
// Checking the calls as well as the answer catches a request that is answered 401 but still
// summons the window.
TEST_P(Routes, AnswerAndShellCallsMatch) {
  const RouteCase& c = GetParam();
  RunningEndpoint endpoint;
  EXPECT_EQ(raw_exchange(endpoint.port(), with_token(c.request, endpoint.token())), c.answer);
  EXPECT_EQ(endpoint.shell().calls(), c.calls);
}

// The entry the shell records for an emitted event. In the /send cases it follows "summon", so the
// window is brought up before the text goes out.
const std::string kSendEvent = "emit zorvik:deep-link-send";

// The cases also pin the order of checks. A bad header gives 400 even on /summon without a
// credential, and an unknown path gives 404 without asking for a token. Two credential headers are
// refused even when both are right, and a malformed one is not rescued by a good one after it. The
// limits sit at their edges: 65537 is one above the largest body, and 18446744073709551616 is
// 2^64, one more than 64 unsigned bits can hold. Names must be unique and alphanumeric, because
// GoogleTest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"HealthWithoutHeaders", "GET /health HTTP/1.1\r\n\r\n", kHealth, {}},
        RouteCase{
            "HealthIgnoresWrongCredential", "GET /health HTTP/1.1\r\nX-Quillmere-IPC-Token: nope\r\n\r\n", kHealth, {}},
        RouteCase{"HealthWithQueryIsNotFound", "GET /health?x=1 HTTP/1.1\r\n\r\n", not_found("GET", "/health?x=1"), {}},
        RouteCase{"LowerCaseMethodIsNotFound", "get /health HTTP/1.1\r\n\r\n", not_found("get", "/health"), {}},
        RouteCase{"PostHealthIsNotFound", "POST /health HTTP/1.1\r\n\r\n", not_found("POST", "/health"), {}},
        RouteCase{"ProtocolWordIsNotExamined", "GET /health SPDY/9 extra\r\n\r\n", kHealth, {}},
        RouteCase{"SummonWithoutCredential", "GET /summon HTTP/1.1\r\n\r\n", kUnauthorized, {}},
        RouteCase{"SummonWithBearerInAnyCase",
                  "GET /summon HTTP/1.1\r\nAuthorization: BeArEr {T}\r\n\r\n",
                  kSummoned,
                  {"summon"}},
        RouteCase{"SummonWithTokenHeaderLowerCaseName",
                  "GET /summon HTTP/1.1\r\nx-quillmere-ipc-token: {T}\r\n\r\n",
                  kSummoned,
                  {"summon"}},
        RouteCase{
            "BearerWithThirdWord", "GET /summon HTTP/1.1\r\nAuthorization: Bearer {T} more\r\n\r\n", kUnauthorized, {}},
        RouteCase{"OtherScheme", "GET /summon HTTP/1.1\r\nAuthorization: Basic {T}\r\n\r\n", kUnauthorized, {}},
        RouteCase{"BothCredentialHeaders",
                  "GET /summon HTTP/1.1\r\nAuthorization: Bearer {T}\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n",
                  kUnauthorized,
                  {}},
        RouteCase{"TokenHeaderTwice",
                  "GET /summon HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n",
                  kUnauthorized,
                  {}},
        RouteCase{"MalformedThenGoodCredential",
                  "GET /summon HTTP/1.1\r\nAuthorization: Bearer\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n",
                  kUnauthorized,
                  {}},
        RouteCase{"WrongToken", "GET /summon HTTP/1.1\r\nX-Quillmere-IPC-Token: 0123\r\n\r\n", kUnauthorized, {}},
        RouteCase{
            "TokenWithExtraDigit", "GET /summon HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}0\r\n\r\n", kUnauthorized, {}},
        RouteCase{"HideWithToken", "GET /hide HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n", kHidden, {"hide"}},
        RouteCase{"HideWithoutToken", "GET /hide HTTP/1.1\r\n\r\n", kUnauthorized, {}},
        RouteCase{"PathsAreCaseSensitive", "GET /SUMMON HTTP/1.1\r\n\r\n", not_found("GET", "/SUMMON"), {}},
        RouteCase{
            "ControlWithToken", "POST /control HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n", kControlRefused, {}},
        RouteCase{"ControlWithoutToken", "POST /control HTTP/1.1\r\n\r\n", kUnauthorized, {}},
        RouteCase{"GetControlIsNotFound",
                  "GET /control HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\n\r\n",
                  not_found("GET", "/control"),
                  {}},
        RouteCase{"QuoteAndBackslashEscaped", "GET /a\"b\\c HTTP/1.1\r\n\r\n", not_found("GET", "/a\\\"b\\\\c"), {}},
        RouteCase{
            "ControlCharacterEscaped", std::string("GET /a\x01z HTTP/1.1\r\n\r\n"), not_found("GET", "/a\\u0001z"), {}},
        RouteCase{"EmptyConnectionIsNotFound", "", not_found("", ""), {}},
        RouteCase{"HeadersEndAtStreamEnd", "GET /health HTTP/1.1\r\nHost: x\r\n", kHealth, {}},
        RouteCase{"ContentLengthAboveLimit", "GET /health HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", kBadRequest, {}},
        RouteCase{
            "ContentLengthWithPlusAndSpaces", "GET /health HTTP/1.1\r\nContent-Length: \t +2 \r\n\r\nab", kHealth, {}},
        RouteCase{"ContentLengthNegative", "GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kBadRequest, {}},
        RouteCase{"ContentLengthLetter", "GET /health HTTP/1.1\r\nContent-Length: 1a\r\n\r\n", kBadRequest, {}},
        RouteCase{"ContentLengthEmpty", "GET /health HTTP/1.1\r\nContent-Length:\r\n\r\n", kBadRequest, {}},
        RouteCase{"ContentLengthSignAlone", "GET /health HTTP/1.1\r\nContent-Length: +\r\n\r\n", kBadRequest, {}},
        RouteCase{"ContentLengthOverflow",
                  "GET /health HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
                  kBadRequest,
                  {}},
        RouteCase{"ContentLengthTwiceEqual",
                  "GET /health HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n",
                  kBadRequest,
                  {}},
        RouteCase{"HeaderNameEndsInSpace", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", kBadRequest, {}},
        RouteCase{"HeaderWithoutColon", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", kBadRequest, {}},
        RouteCase{"HeaderErrorBeforeCredentialCheck", "GET /summon HTTP/1.1\r\n(bad): x\r\n\r\n", kBadRequest, {}},
        RouteCase{"SendTwoLetters", post_send("{\"text\":\"hi\"}"), sent(2), {"summon", kSendEvent}},
        RouteCase{
            "SendCountsCharactersNotBytes", post_send("{\"text\":\"h\xC3\xA9llo\"}"), sent(5), {"summon", kSendEvent}},
        RouteCase{"SendSingleSpace", post_send("{\"text\":\" \"}"), sent(1), {"summon", kSendEvent}},
        RouteCase{"SendExtraKeyIgnored", post_send("{\"text\":\"hi\",\"more\":[1]}"), sent(2), {"summon", kSendEvent}},
        RouteCase{"SendBearerCredential",
                  post_send("{\"text\":\"hi\"}", "Authorization: bearer {T}"),
                  sent(2),
                  {"summon", kSendEvent}},
        RouteCase{
            "SendEmptyText",
            post_send("{\"text\":\"\"}"),
            http_answer(400, "Bad Request", "{\"error\":\"empty_text\",\"message\":\"`text` must be non-empty\"}\n"),
            {}},
        RouteCase{"SendWithoutToken", post_send("{\"text\":\"hi\"}", "X-Other: 1"), kUnauthorized, {}}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

// Bad JSON answers carry the reader's own description; the body must stay valid JSON.
TEST(SendRoute, BadBodiesAnswerBadJsonWithAReadableMessage) {
  RunningEndpoint endpoint;
  // Each body fails in its own way: nothing at all, no text key, a number for text, words after
  // the value, an array, a raw control byte inside a string, and a byte that is not UTF-8. The
  // last two would break the answer's own JSON if the message quoted them unescaped.
  const std::vector<std::string> bodies = {
      "", "{}", "{\"text\":5}", "{\"text\":\"a\"} x", "[\"a\"]", "{\"text\":\"\x01\"}", "{\"text\":\"\xFF\"}"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const std::string answer = raw_exchange(endpoint.port(), with_token(post_send(body), endpoint.token()));
    // ASSERT, not EXPECT, because the next line cuts the body out of this answer. It ends the
    // whole test at the first bad answer, and the trace names the body that caused it.
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    // The body begins four bytes after the start of the blank-line marker. Without a marker, npos
    // + 4 wraps round to 3, and the strict parse below then fails on the leftover status line.
    const std::string json = answer.substr(answer.find("\r\n\r\n") + 4);
    auto parsed = parse_json_strict(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ((*parsed)["error"], "bad_json");
    // Only the presence of a message is required; its wording belongs to the JSON reader and may
    // change.
    EXPECT_FALSE((*parsed)["message"].get<std::string>().empty());
  }
  // The body has to be parsed before the shell is called: had any of the bad bodies brought the
  // window up first, a "summon" would be recorded here.
  EXPECT_TRUE(endpoint.shell().calls().empty());
}

// The token is right and the chunk is well formed: d is 13 in hexadecimal, the size of
// {"text":"hi"}. Still the request is refused as bad JSON, because only Content-Length makes the
// endpoint read a body.
TEST(SendRoute, ChunkedBodyWithoutLengthIsNotRead) {
  RunningEndpoint endpoint;
  const std::string answer =
      raw_exchange(endpoint.port(),
                   with_token("POST /send HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "d\r\n{\"text\":\"hi\"}\r\n0\r\n\r\n",
                              endpoint.token()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("\"error\":\"bad_json\""), std::string::npos);
}

TEST(SendRoute, EventCarriesTheTextUnchangedAndIsNotOwnerAuthenticated) {
  RunningEndpoint endpoint;
  // Chosen to need escaping on the way in: a newline, quotes and a backslash. The last three bytes
  // are the UTF-8 form of the euro sign.
  const std::string text = "line one\nsays \"quoted\" \\ and \xE2\x82\xAC";
  const std::string body = json_text(Json{{"text", text}});
  // The euro sign is three bytes but one character, so the expected count is the byte size less 2.
  EXPECT_EQ(raw_exchange(endpoint.port(), with_token(post_send(body), endpoint.token())),
            sent(static_cast<int>(text.size()) - 2));
  const auto payloads = endpoint.shell().payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // The payload is compared as a whole object, so an added or missing field fails.
  // ownerAuthenticated is false although the request carried the right token: holding the token
  // does not make the sender the owner.
  EXPECT_EQ(payloads[0], (Json{{"text", text}, {"source", "local-ipc"}, {"ownerAuthenticated", false}}));
}

TEST(SendRoute, BodyOfExactlyTheLimitReachesTheFrontEnd) {
  RunningEndpoint endpoint;
  // The wrapper {"text":""} takes 11 bytes, which leaves 65536 - 11 = 65525 letters. With the
  // 65537 case above, this pins the body limit from both sides.
  const std::string text(65536 - std::string("{\"text\":\"\"}").size(), 'a');
  const std::string body = "{\"text\":\"" + text + "\"}";
  ASSERT_EQ(body.size(), 65536u);
  EXPECT_EQ(raw_exchange(endpoint.port(), with_token(post_send(body), endpoint.token())),
            sent(static_cast<int>(text.size())));
  const auto payloads = endpoint.shell().payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["text"], text);
}

TEST(SendRoute, UndeliveredTextIsNotReportedAsSent) {
  RunningEndpoint endpoint;
  // The shell still records the emit but reports it as not delivered, which is what has to turn
  // the answer from 200 into 503.
  endpoint.shell().set_deliver(false);
  ::testing::internal::CaptureStderr();
  const std::string answer =
      raw_exchange(endpoint.port(), with_token(post_send("{\"text\":\"hi\"}"), endpoint.token()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, http_answer(503, "Server Error", "{\"error\":\"not_delivered\"}\n"));
  // The log names the number of characters, not the text itself.
  EXPECT_NE(log.find("[local-ipc] /send received, emitting zorvik:deep-link-send with 2 chars\n"), std::string::npos);
  EXPECT_NE(log.find("[local-ipc] emit result: false\n"), std::string::npos);
  // The calls are the same as for a delivered text: the window has already been summoned by the
  // time the emit is known to have failed.
  EXPECT_EQ(endpoint.shell().calls(), (std::vector<std::string>{"summon", kSendEvent}));
}

TEST(SendRoute, LogsNeverCarryTheToken) {
  RunningEndpoint endpoint;
  ::testing::internal::CaptureStderr();
  raw_exchange(endpoint.port(), with_token(post_send("{\"text\":\"hi\"}"), endpoint.token()));
  // The token line is read first, then 9000 more bytes without a line end run past the 8192-byte
  // line limit. This takes the error path with the token already in the endpoint's hands, where a
  // log line quoting the request would reveal it.
  raw_exchange(endpoint.port(), with_token("GET /x HTTP/1.1\r\nX-Quillmere-IPC-Token: {T}\r\n", endpoint.token()) +
                                    std::string(9000, 'x'));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Proves that the capture caught the endpoint's output. Without this, an empty log would satisfy
  // the next check for the wrong reason.
  EXPECT_NE(log.find("emit result: true"), std::string::npos);
  EXPECT_EQ(log.find(endpoint.token()), std::string::npos);
}

// A request that is dropped, and how the logged reason must begin. There is no expected answer
// field, because every case expects the connection to close with nothing sent.
struct DropCase {
  const char* name;
  std::string request;
  std::string logged;
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedConnections : public ::testing::TestWithParam<DropCase> {};

// These requests are closed without any answer and leave a handler error in the log.
TEST_P(DroppedConnections, CloseWithoutAnswer) {
  RunningEndpoint endpoint;
  ::testing::internal::CaptureStderr();
  const std::string answer = raw_exchange(endpoint.port(), GetParam().request);
  // The end of the client's read says nothing about whether the endpoint has written its log line
  // yet, so it gets a moment before the capture stops.
  std::this_thread::sleep_for(50ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "");
  EXPECT_NE(log.find("[local-ipc] handler error: " + GetParam().logged), std::string::npos) << log;
}

// The line limit counts the whole line with its end: "X-Pad: " is 7 bytes and CRLF is 2, so 8193 -
// 9 = 8184 letters make a line of exactly 8193 bytes, one too many. The last case promises 10 body
// bytes, sends 3 and then ends the stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedConnections,
    ::testing::Values(DropCase{"RequestLineTooLong", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n",
                               "HTTP line exceeds the local IPC limit"},
                      DropCase{"HeaderLineOf8193Bytes",
                               "GET /health HTTP/1.1\r\nX-Pad: " + std::string(8193 - 9, 'a') + "\r\n\r\n",
                               "HTTP line exceeds the local IPC limit"},
                      DropCase{"RequestLineNotUtf8", "GET /\xFF HTTP/1.1\r\n\r\n", ""},
                      DropCase{"BodyShorterThanLength", "GET /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""}),
    [](const ::testing::TestParamInfo<DropCase>& p) { return std::string(p.param.name); });

// The accepted side of the 8193-byte case above: 7 bytes of name and space, 8183 letters and the
// CRLF come to 8192.
TEST(Limits, HeaderLineOf8192BytesIsAccepted) {
  RunningEndpoint endpoint;
  const std::string line = "X-Pad: " + std::string(8192 - 9, 'a') + "\r\n";
  ASSERT_EQ(line.size(), 8192u);
  EXPECT_EQ(raw_exchange(endpoint.port(), "GET /health HTTP/1.1\r\n" + line + "\r\n"), kHealth);
}

TEST(Limits, HeaderLinesTogetherAbove32KiBAreRefused) {
  RunningEndpoint endpoint;
  // Four of these lines are 4 * 8192 = 32768 bytes. That they pass along with a request line and a
  // closing blank line shows that neither of those counts towards the header total.
  const std::string line = "X-Pad: " + std::string(8192 - 9, 'a') + "\r\n";
  // Four full lines are exactly the limit; one more byte of headers is over it.
  EXPECT_EQ(raw_exchange(endpoint.port(), "GET /health HTTP/1.1\r\n" + line + line + line + line + "\r\n"), kHealth);
  // Too many header bytes in total are answered with 400, whereas a single overlong line is closed
  // without an answer.
  EXPECT_EQ(raw_exchange(endpoint.port(), "GET /health HTTP/1.1\r\n" + line + line + line + line + "A:\n\r\n"),
            kBadRequest);
}

TEST(Limits, IncompleteBodyIsDroppedAfterTheReadTimeout) {
  RunningEndpoint endpoint;  // the real five-second limit
  auto socket = platform::connect_loopback(endpoint.port());
  ASSERT_TRUE(socket);
  // write_all returns an error that converts to true on failure, hence ASSERT_FALSE. The socket
  // then stays open for writing, so the endpoint has to wait for the 7 missing bytes instead of
  // seeing the stream end.
  ASSERT_FALSE(socket->write_all("GET /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = read_to_end(*socket);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, "");
  // The clock starts after the write, and the endpoint may have begun its wait a little earlier,
  // so the lower bound sits just under five seconds. The upper bound stays below two such waits in
  // a row.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 9s);
}

TEST(Limits, TimeoutCountsPerReadNotPerRequest) {
  RunningEndpoint endpoint({.io_timeout = 400ms});
  auto socket = platform::connect_loopback(endpoint.port());
  ASSERT_TRUE(socket);
  // These 24 bytes go out 60 ms apart, about 1.44 s, or more than three timeouts of 400 ms. If the
  // timeout covered the whole request, it would be cut off long before the last byte.
  const std::string request = "GET /health HTTP/1.1\r\n\r\n";
  for (char c : request) {  // about 1.5 s in all, never 400 ms without a byte
    ASSERT_FALSE(socket->write_all(std::string(1, c)));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(read_to_end(*socket), kHealth);
}

// One byte a second never lets a single read wait five seconds, but the whole request must
// still arrive within five seconds: a trickling peer cannot keep its connection for hours.
TEST(Limits, ARequestThatTricklesInIsDroppedAtItsDeadline) {
  RunningEndpoint endpoint;  // the real limits
  ::testing::internal::CaptureStderr();
  auto socket = platform::connect_loopback(endpoint.port());
  ASSERT_TRUE(socket);
  const auto start = std::chrono::steady_clock::now();
  // The header line is left open, so each later byte only makes it longer and the request never
  // becomes complete.
  ASSERT_FALSE(socket->write_all("GET /health HTTP/1.1\r\nX-Slow: "));
  bool closed = false;
  char byte = 0;
  // The bytes go out half a second off the whole seconds, so that none arrives just as the
  // deadline passes: a byte the endpoint has not read when it closes turns its close into a reset.
  auto next_byte = start + 500ms;
  // The 15-second bound makes an endpoint that never closes fail at the check for closed below,
  // instead of hanging the test run.
  while (!closed && std::chrono::steady_clock::now() - start < 15s) {
    // This read is both the pause between bytes and the watch for the close: it returns at
    // next_byte if nothing happens, and at once if the endpoint ends the connection.
    auto n = socket->read_some_until(std::span<char>(&byte, 1), next_byte);
    if (n) {
      closed = true;
      EXPECT_EQ(*n, 0u) << "closed without an answer";
    } else if (n.error() == std::errc::connection_reset) {
      closed = true;  // still a drop; the log below names its reason
    } else if (n.error() != std::errc::timed_out) {
      closed = true;
      ADD_FAILURE() << "the read failed: " << n.error().message();
    } else {
      // A failed write also means that the connection is gone. The error's conversion to bool is
      // explicit, so it has to be called by name in this assignment.
      closed = socket->write_all("x").operator bool();
      // Counting on from the planned time, not from now, keeps small delays from adding up. Bytes
      // leave at about 0.5, 1.5, 2.5, 3.5 and 4.5 s, and the deadline at 5 s falls in the middle
      // of a gap.
      next_byte += 1s;
    }
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  // With only the per-read limit, bytes one second apart would keep the connection alive until the
  // loop's 15 seconds ran out. A close between 4.5 and 8 s can only come from a limit on the whole
  // request.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  EXPECT_NE(log.find("[local-ipc] handler error: the request did not arrive in time\n"), std::string::npos) << log;
}

TEST(Limits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  // The first two connections send nothing and just hold both places. The test must finish with
  // them before the read timeout drops them by itself.
  RunningEndpoint endpoint({.max_connections = 2});
  auto first = platform::connect_loopback(endpoint.port());
  auto second = platform::connect_loopback(endpoint.port());
  ASSERT_TRUE(first && second);
  auto third = platform::connect_loopback(endpoint.port());
  // The system completes the TCP handshake for a listening socket before the program accepts, so
  // connecting succeeds even over the cap. The refusal only shows as a close without an answer.
  ASSERT_TRUE(third);
  // The wait is 3 s, shorter than the five-second read limit, so a drop for slowness cannot be
  // taken for the refusal at the cap.
  EXPECT_EQ(read_to_end(*third, 3s), "");

  // Once the held connections are answered, new ones are served again.
  first->shutdown_write();
  second->shutdown_write();
  EXPECT_EQ(read_to_end(*first), not_found("", ""));
  EXPECT_EQ(read_to_end(*second), not_found("", ""));
  std::string answer;
  // Reading an answer to its end does not mean that the endpoint has already given the place back,
  // so a new connection may still be refused for a moment. Fifty tries with 20 ms between them
  // allow about a second.
  for (int attempt = 0; attempt < 50 && answer != kHealth; ++attempt) {
    answer = raw_exchange(endpoint.port(), "GET /health HTTP/1.1\r\n\r\n");
    if (answer != kHealth) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, kHealth);
}

TEST(Listener, BacksOffWhileAcceptFailsAndRecovers) {
  if (kSanitizedBuild) GTEST_SKIP() << "uses up every descriptor, which the sanitizer runtime needs";
  RunningEndpoint endpoint;
  ::testing::internal::CaptureStderr();
  // Use up every descriptor the process may open but one, which the client then takes, so the
  // listener's accept fails for want of a descriptor.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges, and 512 keeps the number of descriptors to fill small.
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // dup returns -1 once the table is full, which ends the loop. It would also do so at once if
  // descriptor 0 were closed, and the next check catches that.
  for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());
  fillers.pop_back();
  auto client = platform::connect_loopback(endpoint.port());
  // The result is kept for later instead of asserted here: an ASSERT would leave the test with the
  // table full and the limit low, and upset the tests after it. The connection itself works
  // without an accept, since the system queues it together with the bytes sent.
  const bool connected = client.has_value() && !client->write_all("GET /health HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);

  // This is the same connection that waited through the failures. The listener has to come back to
  // its queue after the pause, without the client connecting again.
  EXPECT_EQ(read_to_end(*client), kHealth);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t failures = 0;
  for (auto pos = log.find("[local-ipc] accept failed: "); pos != std::string::npos;
       pos = log.find("[local-ipc] accept failed: ", pos + 1))
    ++failures;
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 20u);  // a loop without a pause logs thousands in this time
}

// curl as a plain HTTP client. The credential goes in through a config on standard input.
struct CurlResult {
  int status = 0;
  std::string body;
};

// Each config line uses curl's own config syntax and may contain {T}. The token therefore travels
// on standard input and does not appear in the process's argument list.
CurlResult curl(const RunningEndpoint& endpoint, std::string_view path, const std::vector<std::string>& config_lines) {
  std::string config;
  for (const auto& line : config_lines) config += with_token(line, endpoint.token()) + "\n";
  // The -w text puts a newline and the status code after the body, so both arrive in one output
  // stream.
  ProcessResult r = run_process(
      {"/usr/bin/curl", "-sS", "--max-time", "20", "-K", "-", "-o", "-", "-w", "\n%{http_code}", endpoint.url(path)},
      {.stdin_text = config});
  CurlResult result;
  // The last newline is the one -w added, even when the body ends in one: "ok\n" followed by
  // "\n200" is cut into the body "ok\n" and the status 200. With no newline at all, status stays 0
  // and matches no expected code.
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return result;
  result.status = std::stoi(r.out.substr(cut + 1));
  result.body = r.out.substr(0, cut);
  return result;
}

TEST(Curl, EveryRouteAnswersAnOrdinaryClient) {
  RunningEndpoint endpoint;
  auto health = curl(endpoint, "/health", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  EXPECT_EQ(curl(endpoint, "/summon", {}).status, 401);
  EXPECT_EQ(curl(endpoint, "/summon", {"header = \"Authorization: bearer {T}\""}).body,
            "{\"ok\":true,\"action\":\"summon\"}\n");
  EXPECT_EQ(curl(endpoint, "/hide", {"header = \"X-Quillmere-IPC-Token: {T}\""}).body,
            "{\"ok\":true,\"action\":\"hide\"}\n");
  auto both =
      curl(endpoint, "/hide", {"header = \"X-Quillmere-IPC-Token: {T}\"", "header = \"Authorization: Bearer {T}\""});
  EXPECT_EQ(both.status, 401);

  auto control = curl(endpoint, "/control", {"header = \"X-Quillmere-IPC-Token: {T}\"", "request = \"POST\""});
  EXPECT_EQ(control.status, 403);
  EXPECT_NE(control.body.find("broker_required"), std::string::npos);

  // data-binary makes curl send a POST without a request line in the config. The quotes are
  // escaped twice, once for C++ and once for curl's config, which strips its own layer before
  // sending.
  auto send = curl(endpoint, "/send",
                   {"header = \"X-Quillmere-IPC-Token: {T}\"", "header = \"Content-Type: application/json\"",
                    "data-binary = \"{\\\"text\\\":\\\"h\xC3\xA9llo\\\"}\""});
  EXPECT_EQ(send.status, 200);
  EXPECT_EQ(send.body, "{\"ok\":true,\"sent_chars\":5}\n");

  auto missing = curl(endpoint, "/nowhere", {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not_found\",\"method\":\"GET\",\"path\":\"/nowhere\"}\n");

  // curl announces 65537 bytes but has no body to send. The 400 therefore comes from the header
  // alone, without waiting for a body.
  auto too_long = curl(endpoint, "/health", {"header = \"Content-Length: 65537\""});
  EXPECT_EQ(too_long.status, 400);

  // The calls of the whole test in order: one summon, one hide, then the summon and emit of /send.
  // The requests answered 400, 401, 403 and 404 left nothing behind.
  EXPECT_EQ(endpoint.shell().calls(), (std::vector<std::string>{"summon", "hide", "summon", kSendEvent}));
  EXPECT_EQ(endpoint.shell().payloads().at(0)["text"], "h\xC3\xA9llo");
}

TEST(TokenCheck, EqualOnlyForTheSameText) {
  const std::string token = random_hex(32);
  EXPECT_TRUE(ipc::verify_local_ipc_token(token, token));
  // A proper prefix must not match, so the comparison may not stop at the end of the shorter text.
  EXPECT_FALSE(ipc::verify_local_ipc_token(token, token.substr(0, 63)));
  EXPECT_FALSE(ipc::verify_local_ipc_token(token, random_hex(32)));
  EXPECT_FALSE(ipc::verify_local_ipc_token(token, ""));
  // Keys longer than a block are hashed first; they still compare by their whole text.
  const std::string long_key(200, 'a');
  EXPECT_TRUE(ipc::verify_local_ipc_token(long_key, long_key));
  // The two texts differ only after the 200th character, so a check that cut long keys short would
  // wrongly take them as equal.
  EXPECT_FALSE(ipc::verify_local_ipc_token(long_key, long_key + "a"));
}

}  // namespace
}  // namespace zorvik::test
