// Realtime voice sessions as the page drives them, through the application's command table, to a
// loopback relay speaking WebSocket over real TLS: what the relay receives, the events the page
// gets, the audit records, the refusals, every way a session ends, and a relay that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/voice/voice_session.h"
#include "core/voice/voice_support.h"
#include "support/fake_voice_relay.h"

namespace zorvik::voice {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::RecordingShell;
using test::refusal;
using zorvik::test::FakeVoiceRelay;
using zorvik::test::RelayConnection;
using zorvik::test::TrustedCa;

// At 24 characters it passes the length check that turns away the 19-character token in the
// refusal table. The text is distinctive enough to be searched for in the audit log.
const std::string kToken = "tok_0123456789abcdefghij";

// Entries of `more` are written last, so they add to or replace the two defaults. The usual token
// is there unless replaced, so cases with a missing, short or null token build their JSON by hand.
Json open_args(const std::string& relay_url, const Json& more = Json::object()) {
  Json opts{{"relay_url", relay_url}, {"bearer_token", kToken}};
  for (const auto& [key, value] : more.items()) opts[key] = value;
  return Json{{"opts", opts}};
}

// `key` is "audio_b64" for audio and "json_event" for events. Both send commands take their fields
// under "args", while opening uses "opts" and closing takes a bare "sessionId".
Json send_args(const std::string& id, const std::string& key, const std::string& payload) {
  return Json{{"args", {{"session_id", id}, {key, payload}}}};
}

// A session the relay ends leaves the list from another thread, at a moment the test does not
// control, so the list is polled instead of read once.
bool no_sessions() {
  return zorvik::test::wait_until([] { return list_voice_sessions().empty(); }, 10);
}

// Reads the log afresh at each call and keeps its order, so call it only once the session is known
// to have ended, or the closing record may not be there yet.
std::vector<Json> audits_of(const test::VoiceHome& home, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& event : home.audit_events())
    if (event["kind"] == kind) out.push_back(event);
  return out;
}

// TearDown runs before the members are destroyed, so the home folder and its HOME setting are
// still in place while the last sessions finish.
class VoiceSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that stopped at a failed ASSERT may leave sessions open. The result is dropped
    // because a session can end by itself between the listing and this close, which is then
    // refused as unknown.
    for (const auto& info : list_voice_sessions()) (void)close_voice_session(info.session_id);
    EXPECT_TRUE(no_sessions());
    // A closed session's reader may still be writing its last audit line: it lands in this test's
    // home, not the next test's, when the next test runs in the same process.
    EXPECT_TRUE(zorvik::test::wait_until([] { return !test::has_thread("voice-relay"); }, 10));
  }
  test::VoiceHome home;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
};

// The relay's script and the test body run side by side. The script first reads both audio
// messages, which fixes the order of the recorded frames: two appends, the pong, then the Close.
TEST_F(VoiceSessionTest, FramesTravelBothWaysAsTheRelayAndThePageSeeThem) {
  FakeVoiceRelay relay([](RelayConnection& c) {
    c.read_frame(5s);
    c.read_frame(5s);
    c.send_text(R"({"type":"session.created"})");
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would be empty.
    c.send_binary(std::string("\x00\x01\xff", 3));
    // An empty binary message must still reach the page, as an event whose bytes_b64 is "" and not
    // null.
    c.send_binary("");
    c.send_ping("hi");
    c.read_frame(5s);  // the pong
    c.send_close(1000, "");
    c.read_until_close(5s, false);
  });
  // Must be in place before the session opens, since the relay's certificate is checked against
  // this authority during the TLS handshake.
  TrustedCa ca(relay.ca_pem());

  const OrderedJson info = ok("voice_session_open", open_args(relay.url(), {{"model", "a b"}}), shell);
  const std::string id = info["session_id"];
  // Comparing the dumped text also fixes the order of the keys. It shows that the answer gives the
  // address as dialled, with the model encoded, but the model itself as the page wrote it.
  EXPECT_EQ(info.dump(),
            OrderedJson({{"session_id", id}, {"relay_url", relay.url() + "?model=a%20b"}, {"model", "a b"}}).dump());
  EXPECT_EQ(ok("voice_session_send_audio", send_args(id, "audio_b64", "AAAA")), OrderedJson(nullptr));
  ok("voice_session_send_audio", send_args(id, "audio_b64", ""));

  // Four events come from five relay frames: one text, two binary and the close. The ping is
  // answered with a pong and never shown to the page.
  ASSERT_TRUE(shell->wait_events(4, 10s));
  ASSERT_TRUE(no_sessions());
  const auto request = relay.requests().at(0);
  EXPECT_EQ(request.target, "/v1/realtime?model=a%20b");
  // The token travels as a WebSocket subprotocol name with the prefix "bearer.", not in the
  // address, which is listed and returned to the page.
  EXPECT_EQ(request.header("sec-websocket-protocol"), "bearer." + kToken);

  const auto frames = relay.frames();
  // Stops the test here if frames are missing, because the lines below index up to the fourth.
  ASSERT_GE(frames.size(), 4u);
  // Opcode 1 is a text frame: audio goes out as base64 inside a JSON event, not as a binary frame.
  // The protocol requires a client to mask its frames.
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, R"({"type":"input_audio_buffer.append","audio":"AAAA"})");
  EXPECT_EQ(frames[1].payload, R"({"type":"input_audio_buffer.append","audio":""})");
  // Opcode 10 is a pong, which has to carry the ping's payload back unchanged.
  EXPECT_EQ(frames[2].opcode, 10);
  EXPECT_EQ(frames[2].payload, "hi");
  EXPECT_EQ(frames[3].opcode, 8);  // the answer to the relay's Close

  const std::string prefix = R"({"session_id":")" + id + R"(",)";
  // The raw text is compared so that key order and the explicit nulls count too. The bytes 00 01
  // ff become "AAH/", and a Close with code 1000 and no reason becomes "1000: ", with the
  // separator kept.
  EXPECT_EQ(shell->raw(), (std::vector<std::string>{
                              prefix + R"("kind":"text","text":"{\"type\":\"session.created\"}","bytes_b64":null})",
                              prefix + R"("kind":"binary","text":null,"bytes_b64":"AAH/"})",
                              prefix + R"("kind":"binary","text":null,"bytes_b64":""})",
                              prefix + R"("kind":"close","text":"1000: ","bytes_b64":null})",
                          }));

  const auto opened = audits_of(home, "voice.session.opened");
  const auto closed = audits_of(home, "voice.session.closed");
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(opened[0]["summary"], "Voice session opened: connected");
  EXPECT_EQ(closed[0]["summary"], "Voice session closed: 1000: ");
  EXPECT_EQ(closed[0]["severity"], "info");
  EXPECT_EQ(closed[0]["surface"], "voice");
  EXPECT_EQ(closed[0]["details"]["reason"], "1000: ");
  // The age differs from run to run, so only its type is checked.
  EXPECT_TRUE(closed[0]["details"]["ageMs"].is_number_integer());
  // Searches the whole log text, so the token would be found in any field of any record.
  EXPECT_EQ(home.audit_text().find(kToken), std::string::npos);
}

// One row of the table below. A null `text` means the wording is not fixed, and the test then asks
// only that it is not empty.
struct Ending {
  const char* name;
  std::function<void(RelayConnection&)> script;
  const char* kind;        // the event; "" for none
  const char* text;        // its text, when fixed
  const char* audit_kind;  // "" for none
};

TEST_F(VoiceSessionTest, EachWayTheRelayEndsASessionIsReportedOnceAndTheSessionGoes) {
  // A Close frame, with or without a payload, counts as an orderly end with severity "info"; a
  // reset, a cut or an oversized message is a failure with severity "warning". A clean TLS end
  // without a Close gives neither an event nor a closing record.
  const std::vector<Ending> endings{
      {"close without payload",
       [](RelayConnection& c) {
         c.send_close_without_payload();
         c.read_until_close(5s, false);
       },
       "close", "no_close_frame", "voice.session.closed"},
      {"close with a reason",
       [](RelayConnection& c) {
         c.send_close(4001, "bye");
         c.read_until_close(5s, false);
       },
       "close", "4001: bye", "voice.session.closed"},
      {"reset", [](RelayConnection& c) { c.reset(); }, "error", nullptr, "voice.session.failed"},
      {"TLS cut without its closing alert", [](RelayConnection& c) { c.cut(); }, "error", nullptr,
       "voice.session.failed"},
      {"a message over the bound",
       [](RelayConnection& c) {
         // One byte over the bound, the smallest message that must fail. The stall after it keeps
         // the connection up, so that the size is what ends the session.
         c.send_text(std::string(kMaxRelayMessageBytes + 1, 'x'));
         c.stall(2s);
       },
       "error", nullptr, "voice.session.failed"},
      {"TLS closed cleanly without a Close", [](RelayConnection&) {}, "", nullptr, ""},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    // A home for each case, so the log read below holds this case's records alone and they can be
    // counted exactly.
    test::VoiceHome home_of_case;
    auto events = std::make_shared<RecordingShell>();
    FakeVoiceRelay relay(ending.script);
    TrustedCa ca(relay.ca_pem());
    const std::string id = ok("voice_session_open", open_args(relay.url()), events)["session_id"];
    // The event and the audit record are read after this wait, so the test relies on both being
    // out by the time the session leaves the list.
    ASSERT_TRUE(no_sessions());
    ASSERT_TRUE(relay.wait_ended(1, 10s));
    const auto seen = events->voice_events();
    if (std::string_view(ending.kind).empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["kind"], ending.kind);
      if (ending.text != nullptr) {
        EXPECT_EQ(seen[0]["text"], ending.text);
      }
      EXPECT_FALSE(seen[0]["text"].get<std::string>().empty());
    }
    const auto audits = home_of_case.audit_events();
    // The first record is the one for opening. A silent ending adds nothing, so the count stays at
    // 1; the other endings add exactly one more.
    ASSERT_EQ(audits.size(), std::string_view(ending.audit_kind).empty() ? 1u : 2u);
    if (audits.size() == 2) {
      EXPECT_EQ(audits[1]["kind"], ending.audit_kind);
      EXPECT_EQ(audits[1]["severity"], std::string_view(ending.audit_kind).ends_with("failed") ? "warning" : "info");
      // The page and the log must give the same reason. `at` throws, and so fails the test, should
      // no event have been recorded.
      EXPECT_EQ(audits[1]["details"]["reason"], seen.at(0)["text"]);
    }
    // The payload is valid, so the refusal can come only from the missing session.
    EXPECT_EQ(refusal("voice_session_send_event", send_args(id, "json_event", "{}")),
              "unknown_session: no voice session with id " + id + ". Was it closed already, or never opened?");
  }
}

// Closing takes the id away at once, but the connection lives on until the queued messages and the
// Close are written. The refusals are therefore checked before waiting for the relay to see the
// end.
TEST_F(VoiceSessionTest, AClosedSessionSendsWhatWasQueuedThenACloseAndIsGone) {
  FakeVoiceRelay relay([](RelayConnection& c) { c.read_until_close(10s); });
  TrustedCa ca(relay.ca_pem());
  const std::string id = ok("voice_session_open", open_args(relay.url()), shell)["session_id"];
  // Event text is passed on as it stands, without being parsed, so text that is not JSON is
  // accepted and arrives unchanged.
  ok("voice_session_send_event", send_args(id, "json_event", "not json at all"));
  ok("voice_session_send_event", send_args(id, "json_event", R"({"type":"response.create"})"));
  EXPECT_EQ(ok("voice_session_close", Json{{"sessionId", id}}), OrderedJson(nullptr));

  const std::string unknown =
      "unknown_session: no voice session with id " + id + ". Was it closed already, or never opened?";
  EXPECT_EQ(refusal("voice_session_close", Json{{"sessionId", id}}), unknown);
  EXPECT_EQ(refusal("voice_session_send_audio", send_args(id, "audio_b64", "AAAA")), unknown);
  ASSERT_TRUE(relay.wait_ended(1, 10s));
  const auto frames = relay.frames();
  // Exactly three frames, in the order queued: the Close must neither overtake the two events nor
  // be sent twice.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "not json at all");
  EXPECT_EQ(frames[1].payload, R"({"type":"response.create"})");
  EXPECT_EQ(frames[2].opcode, 8);
  EXPECT_EQ(frames[2].payload, "");  // no status code
  // Nothing of the session stays: its connection's thread has ended.
  EXPECT_TRUE(zorvik::test::wait_until([] { return !test::has_thread("voice-relay"); }, 10));
  // The page hears of a close it asked for itself, with the same text as when the relay closes
  // without a payload.
  ASSERT_TRUE(shell->wait_events(1, 5s));
  EXPECT_EQ(shell->raw().at(0),
            R"({"session_id":")" + id + R"(","kind":"close","text":"no_close_frame","bytes_b64":null})");
}

TEST_F(VoiceSessionTest, TwoOpensAreTwoSessionsListedWithTheAddressDialled) {
  FakeVoiceRelay relay([](RelayConnection& c) { c.read_until_close(20s); });
  TrustedCa ca(relay.ca_pem());
  // A null model counts as none given, so the default "gpt-realtime" is used. The address already
  // has a query, so the model is joined with "&" where the first test needs "?".
  const Json opts{{"opts", {{"relay_url", relay.url() + "?v=1"}, {"bearer_token", kToken}, {"model", nullptr}}}};
  const std::string a = ok("voice_session_open", opts, shell)["session_id"];
  const std::string b = ok("voice_session_open", opts, shell)["session_id"];
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  OrderedJson listed = ok("voice_session_list", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& row : listed) {
    // The list promises no order, so a row may belong to either session.
    EXPECT_TRUE(row["session_id"] == a || row["session_id"] == b);
    EXPECT_EQ(row["relay_url"], relay.url() + "?v=1&model=gpt-realtime");
    EXPECT_EQ(row["model"], "gpt-realtime");
  }
  EXPECT_EQ(relay.requests().at(1).target, "/v1/realtime?v=1&model=gpt-realtime");
  ok("voice_session_close", Json{{"sessionId", a}});
  ok("voice_session_close", Json{{"sessionId", b}});
  EXPECT_TRUE(relay.wait_ended(2, 10s));
}

// A real relay is listening and its address is used in several cases, so the zero connections at
// the end show that the refusals came before dialling.
TEST_F(VoiceSessionTest, RefusalsComeBeforeAnyConnectionAndLeaveNothingBehind) {
  FakeVoiceRelay relay([](RelayConnection& c) { c.read_until_close(5s); });
  // Without this, a relay address set in the environment could stand in for the omitted relay_url,
  // and the "not configured" case would not be reached.
  zorvik::test::ScopedEnv no_relay("ZORVIK_REALTIME_RELAY_URL", std::nullopt);
  const std::string wss = relay.url();
  const struct {
    Json args;
    std::string refused;
  } cases[] = {
      {Json{{"opts", {{"relay_url", wss}, {"bearer_token", std::string(19, 'x')}}}},
       "ws_handshake_failed: bearer token is too short — load from Keychain via wizard_load_credentials"},
      {Json{{"opts", {{"relay_url", "nonsense"}}}},
       "ws_handshake_failed: bearer token is too short — load from Keychain via wizard_load_credentials"},
      {open_args("WSS://127.0.0.1/v1/realtime"), "invalid_url: relay_url must start with ws:// or wss://"},
      {open_args("https://127.0.0.1/v1/realtime"), "invalid_url: relay_url must start with ws:// or wss://"},
      {open_args(""), "invalid_url: relay_url must start with ws:// or wss://"},
      {open_args("ws://127.0.0.1/v1/realtime"),
       "invalid_url: relay_url must use wss:// (the bearer token is never sent over plain ws://)"},
      {Json{{"opts", {{"bearer_token", kToken}}}},
       "invalid_url: The realtime voice relay is not configured in this installation"},
      {Json{{"opts", {{"relay_url", wss}, {"bearer_token", kToken + "\nX-Other: 1"}}}},
       "invalid_url: bad bearer for header: failed to parse header value"},
      {open_args("wss://"), "invalid_url: URL not usable as request: not a valid URL"},
      {open_args("wss://user:pw@127.0.0.1/v1/realtime"),
       "invalid_url: URL not usable as request: the URL carries user information"},
      {Json{{"opts", {{"relay_url", wss}, {"bearer_token", nullptr}}}},
       "invalid args `opts` for command `voice_session_open`: invalid type: null, expected a string for field "
       "`bearer_token`"},
      {Json::object(), "command voice_session_open missing required key opts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string got = refusal("voice_session_open", c.args, shell);
    // For arguments of the wrong shape only the start of the message is fixed; the detail after it
    // may be worded differently.
    if (c.refused.starts_with("invalid args")) {
      EXPECT_TRUE(got.starts_with("invalid args `opts` for command `voice_session_open`")) << got;
    } else {
      EXPECT_EQ(got, c.refused);
    }
  }
  EXPECT_EQ(relay.connections(), 0);
  EXPECT_TRUE(list_voice_sessions().empty());
  EXPECT_TRUE(home.audit_events().empty());
  EXPECT_TRUE(shell->raw().empty());
}

TEST_F(VoiceSessionTest, AudioThatIsNotStrictBase64IsRefusedBeforeTheSessionIsLookedUp) {
  // In turn: missing padding, data after padding, a line break, the URL-safe alphabet, padding in
  // the middle and a leading space. The id is unknown, so a lookup made first would answer
  // "unknown_session" instead.
  for (const char* bad : {"AAA", "AA==AA==", "AAAA\nAAAA", "-_8=", "AA=A", " AAAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refusal("voice_session_send_audio", send_args("no-such-id", "audio_b64", bad))
                    .starts_with("invalid_audio_b64: audio payload is not valid base64: "));
  }
  EXPECT_EQ(refusal("voice_session_send_audio", send_args("no-such-id", "audio_b64", "AAAA")),
            "unknown_session: no voice session with id no-such-id. Was it closed already, or never opened?");
  // A missing field and a number in place of a string are both refused while the arguments are
  // read, before the audio or the session is looked at.
  EXPECT_TRUE(refusal("voice_session_send_event", Json{{"args", {{"session_id", "x"}}}})
                  .starts_with("invalid args `args` for command `voice_session_send_event`"));
  EXPECT_TRUE(refusal("voice_session_send_audio", Json{{"args", {{"session_id", 7}, {"audio_b64", ""}}}})
                  .starts_with("invalid args `args` for command `voice_session_send_audio`"));
}

TEST_F(VoiceSessionTest, AnUnfinishedHandshakeTimesOutAndAnotherCasCertificateIsRefused) {
  // Shortens the wait for the handshake so that the test need not sit through the full limit. The
  // refusal's text says 15s all the same.
  test_seams::set_connect_limit(400ms);
  {
    FakeVoiceRelay silent([](RelayConnection&) {}, /*upgrade=*/false);
    TrustedCa ca(silent.ca_pem());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal("voice_session_open", open_args(silent.url()), shell),
              "ws_handshake_failed: connect timed out after 15s");
    // Five seconds is well under the 15 named in the message, which shows that the shortened limit
    // was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // Puts the normal limit back before the certificate check, which would otherwise have 400 ms to
  // finish, and for the tests that follow.
  test_seams::set_connect_limit(std::nullopt);
  FakeVoiceRelay relay([](RelayConnection& c) { c.read_until_close(5s); });
  FakeVoiceRelay other([](RelayConnection&) {});
  // Only the other relay's authority is trusted, so the certificate of the relay being dialled has
  // no known issuer.
  TrustedCa wrong(other.ca_pem());
  const std::string got = refusal("voice_session_open", open_args(relay.url()), shell);
  EXPECT_TRUE(got.starts_with("ws_handshake_failed: ")) << got;
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;
  EXPECT_TRUE(list_voice_sessions().empty());
  EXPECT_TRUE(home.audit_events().empty());
}

TEST_F(VoiceSessionTest, ARelayReachedByNameMustHaveACertificateForThatName) {
  FakeVoiceRelay named([](RelayConnection& c) { c.read_until_close(10s); }, true, {"localhost"});
  FakeVoiceRelay unnamed([](RelayConnection&) {});
  // Both authorities are trusted, so the second refusal can come only from the name: just one of
  // the relays has a certificate for "localhost".
  TrustedCa both(named.ca_pem() + unnamed.ca_pem());
  const std::string by_name = "wss://localhost:" + std::to_string(named.port()) + "/v1/realtime";
  const std::string id = ok("voice_session_open", open_args(by_name), shell)["session_id"];
  EXPECT_EQ(named.requests().at(0).header("host"), "localhost:" + std::to_string(named.port()));
  const std::string refused =
      refusal("voice_session_open", open_args("wss://localhost:" + std::to_string(unnamed.port()) + "/v1/realtime"));
  EXPECT_TRUE(refused.starts_with("ws_handshake_failed: ")) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  ok("voice_session_close", Json{{"sessionId", id}});
  EXPECT_TRUE(named.wait_ended(1, 10s));
}

TEST_F(VoiceSessionTest, ARelayThatStopsReadingHoldsUpOnlyItsOwnSendersAndItsCloseCutsIt) {
  std::atomic<int> connection_count{0};
  std::atomic<bool> release{false};
  std::atomic<bool> stalled_closed{false};
  FakeVoiceRelay relay([&](RelayConnection& c) {
    // The sessions are opened one after the other, so the first connection, the one that stops
    // reading, belongs to `stalled`.
    if (connection_count++ == 0) {
      while (!release) std::this_thread::sleep_for(20ms);
      stalled_closed = c.wait_closed(15s);
    } else {
      c.read_until_close(20s);
    }
  });
  TrustedCa ca(relay.ca_pem());
  const std::string stalled = ok("voice_session_open", open_args(relay.url()), shell)["session_id"];
  const std::string other = ok("voice_session_open", open_args(relay.url()), shell)["session_id"];

  // 300 messages of 128 KiB make 37.5 MiB, meant to be far more than the queue and the socket
  // buffers take while nobody reads.
  const std::string big(128 * 1024, 'x');
  std::atomic<int> done{0};
  // Sized beforehand, and each thread writes only its own slots (thread 1 takes 1, 5, 9 and so
  // on), so no lock is needed. Growing it from the threads would break that.
  std::vector<std::string> outcomes(300);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < 300; i += 4) {
        auto answer = test::call("voice_session_send_event", send_args(stalled, "json_event", big));
        outcomes[static_cast<std::size_t>(i)] = answer.resolved ? "ok" : answer.value["kind"].get<std::string>();
        ++done;
      }
    });
  }
  // The queue fills and the senders wait for room.
  int before = -1;
  // Ends once a full 300 ms pass without a send finishing, which is taken to mean that all four
  // senders are waiting.
  while (done != before) {
    before = done;
    std::this_thread::sleep_for(300ms);
  }
  // If every send had finished, nothing would be blocked and the checks below would prove nothing.
  ASSERT_LT(done.load(), 300);

  auto timed = [](auto&& work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - started;
  };
  EXPECT_LT(timed([] { EXPECT_EQ(ok("voice_session_list", Json::object()).size(), 2u); }), 1s);
  EXPECT_LT(timed([&] { ok("voice_session_send_event", send_args(other, "json_event", "{}")); }), 1s);
  // The close must not wait for room in the full queue. It also frees the waiting senders, so it
  // has to come before the joins, which would otherwise hang.
  EXPECT_LT(timed([&] { ok("voice_session_close", Json{{"sessionId", stalled}}); }), 1s);
  for (auto& sender : senders) sender.join();
  int send_failed = 0;
  for (const auto& outcome : outcomes) {
    // "ok" was queued in time, "send_failed" was waiting when the session closed, and
    // "unknown_session" was sent after it had gone.
    EXPECT_TRUE(outcome == "ok" || outcome == "send_failed" || outcome == "unknown_session") << outcome;
    send_failed += outcome == "send_failed";
  }
  EXPECT_GE(send_failed, 1);

  // The connection is cut although the relay never read the Close.
  release = true;
  // The script stores `stalled_closed` before it ends, so the flag may be read only after this
  // wait.
  ASSERT_TRUE(relay.wait_ended(1, 20s));
  EXPECT_TRUE(stalled_closed);
  ok("voice_session_close", Json{{"sessionId", other}});
}

// Letters, digits and "-._~" stay as they are, and every other byte becomes %XX: a space is %20,
// not "+", and "é" is two UTF-8 bytes, so %C3%A9. A model already in the address is kept and the
// new one is added after it.
TEST(VoiceDialledAddress, TheModelIsPercentEncodedByteByByte) {
  const struct {
    const char* relay;
    const char* model;
    const char* dialled;
  } cases[] = {
      {"wss://r/v1/realtime", "a b", "wss://r/v1/realtime?model=a%20b"},
      {"wss://r/v1/realtime", "x/y", "wss://r/v1/realtime?model=x%2Fy"},
      {"wss://r/v1/realtime", "é", "wss://r/v1/realtime?model=%C3%A9"},
      {"wss://r/v1/realtime", "Az09-._~", "wss://r/v1/realtime?model=Az09-._~"},
      {"wss://r/v1/realtime", "", "wss://r/v1/realtime?model="},
      {"wss://r/v1/realtime?model=old", "new", "wss://r/v1/realtime?model=old&model=new"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialled_address(c.relay, c.model), c.dialled) << c.model;
}

}  // namespace
}  // namespace zorvik::voice
