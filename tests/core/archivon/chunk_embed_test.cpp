// The embedding pass against a loopback embeddings proxy (real TLS, its CA trusted through
// SSL_CERT_FILE) with the account credential in the session's Secret Service: the request as sent,
// the vectors as stored, failed answers counted, the root's bounds, files gone since indexing,
// the credential read only when there is something to send, the root checks, and the emergency
// stop cutting a held request with nothing written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/archivon/chunk_embed.h"
#include "core/archivon/embeddings.h"
#include "core/archivon/index_home.h"
#include "core/archivon/index_run.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"

namespace zorvik::archivon {
namespace {

namespace fs = std::filesystem;
using zorvik::test::ScopedEnv;
using zorvik::test::ServerExchange;

// SetUp saves this as the stored credential, and the tests then look for it in the authorization
// header.
constexpr std::string_view kToken = "tenant-token-0123456789";

// Member order matters here. The home variable needs dir, and the trusted CA and proxy address
// need a running server. The server is declared after the mutex and the answers, so it is built
// after them and destroyed before them, and its handler never sees them gone.
class ChunkEmbedding : public zorvik::test::AccountCredentialTest {
 protected:
  zorvik::test::TempDir dir;
  ScopedEnv home_env{"HOME", dir.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  // Answers by the passage's text: a listed word picks its answer, anything else gets [1.0, -2.0].
  std::mutex answers_mutex;
  // Kept in the order added and guarded by answers_mutex, because the handler reads it while the
  // test thread waits inside embed().
  std::vector<std::pair<std::string, std::function<void(ServerExchange&)>>> answers;
  zorvik::test::LoopbackTlsServer server{[this](ServerExchange& exchange) { answer(exchange); }};
  zorvik::test::TrustedCa trust{server.ca_pem()};
  ScopedEnv proxy{"ZORVIK_MODEL_PROXY_URL", server.url("/v1")};

  void SetUp() override {
    AccountCredentialTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the credential would still be saved.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential("tenant-1", std::string(kToken)).has_value());
  }
  void TearDown() override {
    // The stop test leaves the halt engaged. Releasing it here covers an early return from a
    // failed ASSERT too, so later tests in the same process can still send.
    foundation::input_halt_release(nullptr);
    AccountCredentialTest::TearDown();
  }

  // Picks the reply by searching the passage text for each listed word, then runs it. A body that
  // is not a JSON object counts as empty input.
  void answer(ServerExchange& exchange) {
    const Json body = Json::parse(exchange.request().body, nullptr, false);
    const std::string input = body.is_object() ? body.value("input", "") : "";
    // The reply is copied out under the lock and run after it is released, so a reply that stalls
    // does not block answer_for or another exchange.
    std::function<void(ServerExchange&)> chosen;
    {
      std::lock_guard lock(answers_mutex);
      // The loop does not stop at a match, so the last added entry wins when several words occur
      // in one passage. An empty word is found in every passage.
      for (const auto& [word, reply] : answers)
        if (input.find(word) != std::string::npos) chosen = reply;
    }
    if (chosen) return chosen(exchange);
    send_vector(exchange);
  }
  // The vector [1, -2], the answer to any passage that has none of its own.
  static void send_vector(ServerExchange& exchange) {
    exchange.send_whole(200, "application/json", R"({"data":[{"index":0,"embedding":[1.0,-2.0]}]})");
  }
  void answer_for(std::string word, std::function<void(ServerExchange&)> reply) {
    std::lock_guard lock(answers_mutex);
    answers.emplace_back(std::move(word), std::move(reply));
  }

  fs::path home() const { return dir.path(); }
  fs::path db() const { return home() / ".zorvik-studio" / "archivon.sqlite3"; }
  std::string sql(const std::string& statements) const { return test::run_sqlite3(db(), statements); }
  // A folder with one small text file per entry (one passage each), indexed.
  fs::path indexed(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = home() / name;
    fs::create_directories(folder);
    for (const auto& [file, text] : files) test::write_file(folder / file, text);
    // Runs for an empty file list too, which gives a test an index with no passages in it.
    auto report = index_library_root(folder.string(), {});
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed indexing is reported and the test goes on.
    EXPECT_TRUE(report.has_value()) << report.error().message;
    return folder;
  }
  // With no second argument given, the bearer comes from the stored credential, as the
  // authorization header in the first test shows.
  Result<Json> embed(const fs::path& root) { return execute_archivon_embed(root.string(), std::nullopt); }
  std::vector<std::string> sent_inputs() const {
    std::vector<std::string> inputs;
    for (const auto& r : server.requests()) inputs.push_back(Json::parse(r.body)["input"].get<std::string>());
    return inputs;
  }
};

TEST_F(ChunkEmbedding, APassSendsEachPassageAsOneRequestAndStoresLittleEndianSinglesOfTheCurrentModelOnce) {
  const fs::path docs = indexed("docs", {{"a.txt", "alpha words"}});
  const Json report = embed(docs).value();
  // The whole object is compared, so an added or missing key fails. The elapsed time varies from
  // run to run and is copied from the report itself.
  EXPECT_EQ(report, Json::parse(R"({"files_considered":1,"files_embedded":1,"files_skipped_cached":0,)"
                                R"("files_skipped_no_content":0,"files_skipped_too_large":0,"files_failed":0,)"
                                R"("model":"openai/text-embedding-3-large","elapsed_ms":)" +
                                std::to_string(report["elapsed_ms"].get<std::uint64_t>()) + "}"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  // Compared as text, so key order and spacing count as well as the values.
  EXPECT_EQ(requests[0].body, R"({"model":"openai/text-embedding-3-large","input":"alpha words"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("x-zorvik-surface"), "embeddings");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Keeps the four headers checked above in the order they arrived and drops any others, so
  // headers added by the HTTP client do not matter.
  std::vector<std::string> ours;
  for (const auto& name : requests[0].header_names)
    if (name == "authorization" || name == "accept" || name == "x-zorvik-surface" || name == "content-type")
      ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"authorization", "accept", "x-zorvik-surface", "content-type"}));
  // 1.0 as a single is 3F800000, stored low byte first as 0000803F; -2.0 is C0000000, stored as
  // 000000C0. The two run together without a separator.
  EXPECT_EQ(sql("SELECT hex(embedding_blob), embedding_model, embedded_at IS NOT NULL FROM chunks;"),
            "0000803F000000C0|openai/text-embedding-3-large|1\n");

  // Embedded with the current model: never sent again; another model's vector is.
  EXPECT_EQ(embed(docs).value()["files_considered"], 0);
  // The server's list grows across passes, so a count still at 1 means the second pass sent
  // nothing.
  EXPECT_EQ(server.requests().size(), 1u);
  // The vector stays in place and just the model name changes, so it is the name that makes the
  // passage due again.
  sql("UPDATE chunks SET embedding_model = 'other/model';");
  EXPECT_EQ(embed(docs).value()["files_embedded"], 1);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(sql("SELECT embedding_model FROM chunks;"), "openai/text-embedding-3-large\n");
}

TEST_F(ChunkEmbedding, FailedAnswersAreCountedWithoutStoppingThePassAndAnEmptyVectorIsStoredEmpty) {
  answer_for("refused",
             [](ServerExchange& ex) { ex.send_whole(200, "application/json", R"({"error":{"message":"x"}})"); });
  // The body would fail as well, for want of a vector. The message expected below names the
  // status, so the status is judged before the body.
  answer_for("unpaid", [](ServerExchange& ex) { ex.send_whole(401, "application/json", R"({"data":[]})"); });
  answer_for("garbled", [](ServerExchange& ex) { ex.send_whole(200, "text/html", "<html>busy</html>"); });
  answer_for("hollow",
             [](ServerExchange& ex) { ex.send_whole(200, "application/json", R"({"data":[{"embedding":[]}]})"); });
  const fs::path docs = indexed(
      "docs",
      {{"1.txt", "refused"}, {"2.txt", "unpaid"}, {"3.txt", "garbled"}, {"4.txt", "hollow"}, {"5.txt", "plain"}});
  const Json report = embed(docs).value();
  EXPECT_EQ(report["files_considered"], 5);
  EXPECT_EQ(report["files_failed"], 3);
  EXPECT_EQ(report["files_embedded"], 2);
  // quote() tells a missing vector (NULL) from an empty one (X''), which hex() would both show as
  // an empty string. An empty vector counts as embedded, hence 2 embedded and 3 failed.
  EXPECT_EQ(sql("SELECT content, quote(embedding_blob) FROM chunks ORDER BY content;"),
            "garbled|NULL\nhollow|X''\nplain|X'0000803F000000C0'\nrefused|NULL\nunpaid|NULL\n");

  // What each failure says, asked one at a time.
  const SecretString bearer{std::string(kToken)};
  const std::string base = server.url("/v1");
  // Returns a blank Error when the request unexpectedly succeeds, so the comparison fails instead
  // of reading an error that is not there.
  const auto failure = [&](std::string_view text) {
    auto result = request_chunk_embeddings(base, bearer, kChunkEmbeddingModel, text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? Error{} : result.error();
  };
  EXPECT_EQ(failure("refused"), tool_error_io_failed(R"(proxy returned error: {"message":"x"})"));
  EXPECT_EQ(failure("unpaid"), tool_error_io_failed("embedding proxy returned HTTP 401"));
  // The 32 characters are the fixed opening. The JSON parser's own wording follows and is left
  // unchecked, then the body excerpt closes the message.
  EXPECT_EQ(failure("garbled").message.substr(0, 32), "invalid JSON in proxy response: ");
  EXPECT_TRUE(failure("garbled").message.ends_with("; body=<html>busy</html>"));
  // The server would answer "x" with a good vector, so this error can come only from the check on
  // the bearer.
  EXPECT_EQ(request_chunk_embeddings(base, SecretString(std::string()), kChunkEmbeddingModel, "x").error(),
            tool_error_io_failed("embedding bearer token is empty"));
}

TEST_F(ChunkEmbedding, TheResponseReaderCutsItsBodyExcerptOnACharacterAndRefusesWhatIsNoVector) {
  // 199 ASCII bytes then a two-byte character: the excerpt stops before it.
  const std::string body = std::string(199, 'x') + "\u00e9 tail";
  // The two-byte character fills bytes 200 and 201, so a plain cut at 200 bytes would leave half
  // of it at the end of the message.
  const auto bad = parse_embedding_response(body);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.ends_with("; body=" + std::string(199, 'x'))) << bad.error().message;
  EXPECT_EQ(parse_embedding_response(R"({"data":[]})").error().message, "missing /data/0/embedding in proxy response");
  EXPECT_EQ(parse_embedding_response(R"({"data":[{"embedding":[1,"2"]}]})").error().message,
            "embedding contained non-numeric element");
  EXPECT_EQ(parse_embedding_response(R"({"data":[{"embedding":[1,-2.5]}]})").value(), (std::vector<float>{1, -2.5}));
  // The length 8 is needed because the bytes begin with zeros; without it the string would end at
  // the first one and be empty.
  EXPECT_EQ(embedding_to_blob(std::vector<float>{1.0f, -2.0f}), std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(map_outbound_error(tool_error_new("connect", "refused")), tool_error_io_failed("refused"));
  // The halt keeps its own code while a connection error becomes an ordinary I/O failure. The pass
  // counts ordinary failures and carries on, so a stop must stay distinguishable from them.
  EXPECT_EQ(map_outbound_error(tool_error_new("halted", "stop")).code, "halted");
}

TEST_F(ChunkEmbedding, TheRootKeepsASiblingOutAndAFileGoneOrLinkedAwaySinceIndexingIsNotSent) {
  const fs::path a =
      indexed("a", {{"keep.txt", "kept passage"}, {"gone.txt", "gone passage"}, {"link.txt", "linked passage"}});
  // The name "ab" begins with "a", so a root matched as a bare string prefix would take this
  // folder in and raise the considered count to 4.
  indexed("ab", {{"other.txt", "sibling passage"}});
  fs::remove(a / "gone.txt");
  fs::remove(a / "link.txt");
  // The text is the same as the indexed passage, so a content change cannot explain the skip; what
  // differs is that the path is now a link.
  test::write_file(home() / "elsewhere.txt", "linked passage");
  fs::create_symlink(home() / "elsewhere.txt", a / "link.txt");

  const Json report = embed(a).value();
  EXPECT_EQ(report["files_considered"], 3);
  EXPECT_EQ(report["files_skipped_no_content"], 2);
  EXPECT_EQ(report["files_embedded"], 1);
  EXPECT_EQ(sent_inputs(), std::vector<std::string>{"kept passage"});
  EXPECT_EQ(sql("SELECT content FROM chunks WHERE embedding_blob IS NOT NULL;"), "kept passage\n");
}

TEST_F(ChunkEmbedding, TheCredentialIsReadOnlyWhenSomethingIsToBeSent) {
  const fs::path empty = home() / "empty";
  fs::create_directories(empty);
  // No index at all: zeros and the model.
  const Json zeros = embed(empty).value();
  EXPECT_EQ(zeros["files_considered"], 0);
  EXPECT_EQ(zeros["model"], "openai/text-embedding-3-large");
  // A pass over a root that was never indexed does not create the database.
  EXPECT_FALSE(fs::exists(db()));

  ASSERT_TRUE(foundation::delete_account_credential().has_value());
  // The index now exists but holds no passages, and the pass still succeeds with the credential
  // deleted.
  indexed("empty", {});
  EXPECT_EQ(embed(empty).value()["files_considered"], 0);

  // One passage is now waiting, so the same missing credential becomes an error, before any
  // request goes out.
  const fs::path docs = indexed("docs", {{"a.txt", "alpha"}});
  auto refused = embed(docs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tool_error_io_failed("no tenant credential present \u2014 finish the Quillmere wizard "
                                                  "first (or pass --bearer / opts.bearer_token)"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM chunks WHERE embedding_blob IS NOT NULL;"), "0\n");
}

TEST_F(ChunkEmbedding, ARootMustBeAnAbsoluteCanonicalFolderThatIsNoLinkAndNoCredentialLocation) {
  const fs::path docs = indexed("docs", {{"a.txt", "alpha"}});
  fs::create_symlink(docs, home() / "docs-link");
  fs::create_directories(home() / ".ssh");
  struct Case {
    std::string root;
    Error refusal;
  };
  // The link and both odd spellings of docs lead to an existing, indexed folder, so they are
  // refused for how the root is given, not for what it holds. The link gets its own message rather
  // than the canonical one.
  for (const Case& c : {
           Case{"docs", tool_error_new("invalid_path", "root must be absolute")},
           Case{(home() / "missing").string(),
                tool_error_new("invalid_path", "root does not exist: " + (home() / "missing").string())},
           Case{(home() / "docs-link").string(),
                tool_error_new("invalid_path", "root must be a regular directory, not a symlink or reparse point")},
           Case{(home() / "docs" / "..").string() + "/docs",
                tool_error_new("invalid_path", "embedding root must already be canonical")},
           Case{docs.string() + "/", tool_error_new("invalid_path", "embedding root must already be canonical")},
           Case{(home() / ".ssh").string(), tool_error_new("protected_path", "")},
       }) {
    auto refused = execute_archivon_embed(c.root, std::nullopt);
    ASSERT_FALSE(refused) << c.root;
    EXPECT_EQ(refused.error().code, c.refusal.code) << c.root;
    // For the credential folder the code is compared in full but the message just by its opening,
    // so that case leaves its expected message empty.
    if (c.refusal.code != "protected_path") {
      EXPECT_EQ(refused.error().message, c.refusal.message) << c.root;
    } else {
      EXPECT_TRUE(refused.error().message.starts_with((home() / ".ssh").string() + " is protected credential"))
          << refused.error().message;
    }
  }
  // A valid credential and a waiting passage were both there, so an accepted root could have led
  // to a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChunkEmbedding, TheStopCutsAHeldRequestAtOnceAndThePassWritesNothing) {
  // Whichever passage goes second is held: the pass takes the most recently indexed first, and
  // the two files can be indexed a second apart.
  std::atomic<bool> held{false};
  std::atomic<int> seen{0};
  // The empty word matches every passage, so the reply depends on arrival order alone: the first
  // request gets a vector, the next is held.
  answer_for("", [&held, &seen](ServerExchange& ex) {
    if (seen++ == 0) return send_vector(ex);
    held = true;
    ex.stall(std::chrono::seconds(30));
  });
  const fs::path docs = indexed("docs", {{"1.txt", "first"}, {"2.txt", "second"}});
  std::thread stopper([&held] {
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag is set just before the stall begins; the short wait lets the request settle into it
    // before the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    foundation::engage_input_halt("you pressed STOP ALL", false);
  });
  const auto started = std::chrono::steady_clock::now();
  auto halted = embed(docs);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the process.
  stopper.join();
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, "halted");
  // The server stalls for 30 seconds, so finishing within 10 shows the request was cut and not
  // waited out.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the held request ran on";
  EXPECT_EQ(server.requests().size(), 2u);
  // The first passage had already received a good vector, yet it is not stored either: a halted
  // pass keeps none of its results.
  EXPECT_EQ(sql("SELECT count(*) FROM chunks WHERE embedding_blob IS NOT NULL OR embedded_at IS NOT NULL;"), "0\n");
}

}  // namespace
}  // namespace zorvik::archivon
