// The job record: what its strict reader accepts and refuses (defaults, required fields in order,
// repeated keys, unknown words, ranges, nested records, the grant it carries, sealed texts), its
// two writers against a file written by an independent JSON writer, and the short summary.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/jobs/job_record.h"

namespace zorvik::jobs {
namespace {

// The ten required keys and nothing else.
Json minimal_job() {
  return Json::parse(R"({
    "id": "job_0123456789ab", "goal": "tidy the downloads folder", "status": "pending",
    "classification": "quick_reply", "origin": "user_chat",
    "createdAt": 1800000000, "updatedAt": 1800000000, "lastHeartbeat": 1800000000,
    "budget": {"tokensRemaining": 50000, "dollarsRemainingCents": 100, "iterationsRemaining": 5,
               "wallClockRemainingSecs": 120, "initialTokens": 50000, "initialDollarsCents": 100,
               "initialIterations": 5, "initialWallClockSecs": 120},
    "safetyEnvelope": {"preapproved": [], "alwaysAsk": ["delete_files"]}})");
}

// Files written by an independent JSON writer (Python's) from the same record.
std::string golden_file(const std::string& name) {
  // Binary mode keeps the line ends as they are, which a comparison byte for byte needs. A file
  // that cannot be opened yields an empty text instead of an error, so a test has to check for
  // that itself.
  std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/tests/core/jobs/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
std::string golden_state() { return golden_file("state.json"); }

// Each call parses the file afresh, so a case can change its copy without touching the next one's.
Json grant_json() { return Json::parse(golden_state())["requestGrant"]; }

TEST(JobRecord, TheTenRequiredKeysReadAndWriteBackEveryKeyButTheSealedSource) {
  auto job = decode_job(minimal_job().dump());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->runtimeBackend, "agent_session");
  const Json written = Json::parse(encode_job_compact(*job));
  // The thirty keys are the ten given, the backend, fourteen nulls, three counters at zero and two
  // empty lists. A new field in the record changes this sum and must be added here.
  EXPECT_EQ(written.size(), 30u);
  EXPECT_FALSE(written.contains("authorizationSourceSealed"));
  int nulls = 0;
  for (const auto& [key, value] : written.items()) nulls += value.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 14);  // twelve optional texts, the context envelope and the grant
  EXPECT_TRUE(written["contextEnvelope"].is_null());
  EXPECT_TRUE(written["requestGrant"].is_null());
  for (const char* zero : {"transcriptCount", "emptyOutputStreak", "authorizationUseOffset"})
    EXPECT_EQ(written[zero], 0) << zero;
  EXPECT_EQ(written["dependsOn"], Json::array());
  EXPECT_EQ(written["handoffQueue"], Json::array());
  // What was written reads back as the same record.
  auto again = decode_job(encode_job_pretty(*job));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *job);
}

TEST(JobRecord, TheReaderRefusesWhatTheRecordCannotHoldAndDefaultsWhatItMayLack) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;  // empty: reads
  };
  const std::string statuses =
      "expected one of `pending`, `planning`, `running`, `waiting_user`, `paused`, `done`, `failed`, `cancelled`";
  // Unknown keys of the job and its grant are skipped, so files with added keys stay readable,
  // while the sealed source refuses a fourth member. For numbers, 4294967295 is the largest u32
  // and reads, and one more is out of range; -1 and 1.5 are refused as wrong types, not as wrong
  // ranges.
  const std::vector<Case> cases = {
      {"no lastHeartbeat", [](Json& j) { j.erase("lastHeartbeat"); }, "missing field `lastHeartbeat`"},
      {"neither goal nor budget names goal first",
       [](Json& j) {
         // Both keys are taken away, yet the message names just goal: the reader stops at the
         // first missing field in the record's order, whatever order they were erased in.
         j.erase("budget");
         j.erase("goal");
       },
       "missing field `goal`"},
      {"runtimeBackend null", [](Json& j) { j["runtimeBackend"] = nullptr; },
       "invalid type for field `runtimeBackend`"},
      {"a capital status", [](Json& j) { j["status"] = "Cancelled"; }, "unknown variant `Cancelled`, " + statuses},
      {"cancelled with one l", [](Json& j) { j["status"] = "canceled"; }, "unknown variant `canceled`, " + statuses},
      {"iterationsRemaining past u32", [](Json& j) { j["budget"]["iterationsRemaining"] = 4294967296ULL; },
       "invalid value for field `iterationsRemaining`: out of range for u32"},
      {"iterationsRemaining at the u32 top", [](Json& j) { j["budget"]["iterationsRemaining"] = 4294967295ULL; }, ""},
      {"a negative createdAt", [](Json& j) { j["createdAt"] = -1; }, "invalid type for field `createdAt`"},
      {"a fractional updatedAt", [](Json& j) { j["updatedAt"] = 1.5; }, "invalid type for field `updatedAt`"},
      {"an unknown origin", [](Json& j) { j["origin"] = "fax"; }, "unknown variant `fax`, expected one of `user_chat`"},
      {"an unknown key is skipped",
       [](Json& j) {
         j["colour"] = Json::array({1, nullptr});
       },
       ""},
      {"null in a list",
       [](Json& j) {
         // A null inside a list is neither dropped nor read as an empty text. It fails the read,
         // and the message names the list that holds it.
         j["dependsOn"] = Json::array({"a", nullptr});
       },
       "element of `dependsOn`"},
      {"a budget key missing", [](Json& j) { j["budget"].erase("initialTokens"); }, "missing field `initialTokens`"},
      {"a handoff without delivered",
       [](Json& j) { j["handoffQueue"] = Json::parse(R"([{"kind":"update","message":"m","ts":1}])"); }, ""},
      {"a handoff without ts", [](Json& j) { j["handoffQueue"] = Json::parse(R"([{"kind":"update","message":"m"}])"); },
       "missing field `ts`"},
      {"an envelope without runtimeBackend",
       [](Json& j) {
         // This envelope lacks its backend but has governedAction. The backend has a default and
         // the flag has none, which is why the next case, lacking both, fails on the flag.
         j["contextEnvelope"] = Json::parse(
             R"({"contextHash":"h","kernelVersion":"k","registryVersion":"r","instructionIds":[],"modelRole":"m","modelId":"i","governedAction":false})");
       },
       ""},
      {"an envelope without governedAction",
       [](Json& j) {
         j["contextEnvelope"] = Json::parse(
             R"({"contextHash":"h","kernelVersion":"k","registryVersion":"r","instructionIds":[],"modelRole":"m","modelId":"i"})");
       },
       "missing field `governedAction`"},
      {"a grant without authorizedTargets or jobId, with a key of later builds",
       [](Json& j) {
         Json g = grant_json();
         g.erase("authorizedTargets");
         g.erase("jobId");
         g["laterKey"] = true;
         j["requestGrant"] = g;
       },
       ""},
      {"a grant with an unknown ingress",
       [](Json& j) {
         Json g = grant_json();
         g["ingress"] = "carrier_pigeon";
         j["requestGrant"] = g;
       },
       "unknown variant `carrier_pigeon`"},
      {"a grant without its signature",
       [](Json& j) {
         // Unlike the targets and the job id, the signature has no default, so its absence fails
         // the read of the whole job and not just of the grant.
         Json g = grant_json();
         g.erase("signature");
         j["requestGrant"] = g;
       },
       "missing field `signature`"},
      {"a sealed source with a fourth member",
       [](Json& j) {
         j["authorizationSourceSealed"] =
             Json::parse(R"({"version":1,"nonceBase64url":"n","ciphertextBase64url":"c","extra":""})");
       },
       "unknown field `extra`, expected one of `version`, `nonceBase64url`, `ciphertextBase64url`"},
  };
  for (const Case& c : cases) {
    // Each case starts from a new minimal job, which keeps one change from leaking into the next.
    Json json = minimal_job();
    c.change(json);
    auto job = decode_job(json.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(job) << c.name << ": " << job.error().message;
    } else {
      ASSERT_FALSE(job) << c.name;
      EXPECT_EQ(job.error().code, "parse") << c.name;
      EXPECT_NE(job.error().message.find(c.error), std::string::npos) << c.name << ": " << job.error().message;
    }
  }
}

TEST(JobRecord, ARepeatedKeyFailsTheReadAndNamesTheKey) {
  std::string text = minimal_job().dump();
  // The repeat is put into the text, right after the opening brace, because a parsed object holds
  // each key only once. The inserted id comes first and the original one later, so a reader that
  // kept either of them would hide the conflict.
  text.insert(1, R"("id":"job_ffffffffffff",)");
  auto job = decode_job(text);
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().message.find("duplicate field `id`"), std::string::npos) << job.error().message;
}

TEST(JobRecord, DefaultsOfNestedRecordsAndAbsentKeysComeBackAsWritten) {
  Json json = minimal_job();
  json["handoffQueue"] = Json::parse(R"([{"kind":"update","message":"m","ts":1}])");
  json["contextEnvelope"] = Json::parse(
      R"({"contextHash":"h","kernelVersion":"k","registryVersion":"r","instructionIds":[],"modelRole":"m","modelId":"i","governedAction":true})");
  Json grant = grant_json();
  grant.erase("authorizedTargets");
  // An explicit null reads as none, just like an absent key. Writing then differs by key: chatId
  // returns as null, while the grant's jobId and the sealed source are left out.
  grant["jobId"] = nullptr;
  json["requestGrant"] = grant;
  json["chatId"] = nullptr;
  json["authorizationSourceSealed"] = nullptr;
  auto job = decode_job(json.dump());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_FALSE(job->handoffQueue.at(0).delivered);
  EXPECT_EQ(job->contextEnvelope->runtimeBackend, "agent_session");
  EXPECT_TRUE(job->requestGrant->authorizedTargets.empty());
  EXPECT_FALSE(job->requestGrant->jobId);
  EXPECT_FALSE(job->chatId);
  EXPECT_FALSE(job->authorizationSourceSealed);
  const Json written = Json::parse(encode_job_compact(*job));
  EXPECT_FALSE(written["requestGrant"].contains("jobId"));
  EXPECT_EQ(written["requestGrant"]["authorizedTargets"], Json::array());
  EXPECT_TRUE(written["chatId"].is_null());
  EXPECT_FALSE(written.contains("authorizationSourceSealed"));
  EXPECT_EQ(written["handoffQueue"][0]["delivered"], false);
}

TEST(JobRecord, AGrantMayArriveAsItsEighteenValuesInRecordOrder) {
  const Json object = grant_json();
  Json array = Json::array();
  // In the array form a value is known by its position alone, so this list must follow the
  // record's order exactly. Two swapped values of the same type would land in each other's fields
  // without a type error.
  for (const char* key :
       {"schemaVersion", "requestGrantId", "tenantId", "deviceId", "ownerPrincipalClaim", "bindingGeneration",
        "rootGrantId", "ingress", "turnId", "jobId", "standingGrantId", "sourceMessageSha256", "allowedEffectScopes",
        "authorizedTargets", "issuedAtMs", "expiresAtMs", "useLimit", "signature"})
    array.push_back(object[key]);
  auto from_object = authority::request_grant_from_carried_json(object);
  auto from_array = authority::request_grant_from_carried_json(array);
  ASSERT_TRUE(from_object) << from_object.error().message;
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, *from_object);
  // Dropping the last value, the signature, leaves seventeen, and the short array is refused
  // rather than filled up with a default.
  array.erase(array.size() - 1);
  EXPECT_FALSE(authority::request_grant_from_carried_json(array));
  // The grant's own strict reader still refuses what a carried grant may hold.
  Json later = object;
  later["laterKey"] = 1;
  EXPECT_FALSE(authority::request_grant_from_json(later.dump()));
  // The same grant without the added key reads, which shows that the key alone caused the refusal
  // above.
  EXPECT_TRUE(authority::request_grant_from_json(object.dump()));
}

TEST(JobRecord, ASealedTextIsNullThreeNamedMembersOrThreeValues) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: reads; "none": reads as none
  };
  // The ciphertext "c!" reads although "!" lies outside the base64url alphabet, so the reader
  // keeps the texts without decoding them. Named members may come in any order, while an array
  // must have exactly three values in theirs.
  for (const Case& c : {
           Case{"null", "null", "none"},
           Case{"object, any order", R"({"ciphertextBase64url":"c!","version":4294967295,"nonceBase64url":"n"})", ""},
           Case{"array", R"([4294967295,"n","c!"])", ""},
           Case{"object without its ciphertext", R"({"version":1,"nonceBase64url":"n"})",
                "missing field `ciphertextBase64url`"},
           Case{"object with a fourth member",
                R"({"version":1,"nonceBase64url":"n","ciphertextBase64url":"c!","x":""})", "unknown field `x`"},
           Case{"repeated member", R"({"version":1,"version":1,"nonceBase64url":"n","ciphertextBase64url":"c!"})",
                "duplicate field `version`"},
           Case{"array of four", R"([1,"n","c!",""])", "invalid length 4"},
           Case{"array of two", R"([1,"n"])", "invalid length 2"},
           Case{"version past u32", R"([4294967296,"n","c!"])", "out of range for u32"},
           Case{"negative version", R"([-1,"n","c!"])", "invalid type for field `version`"},
           Case{"a string", R"("sealed")", "invalid type for sealed text"},
       }) {
    // A repeated member is caught by the strict parser, before the sealed reader could see it, so
    // its message is checked here and the round ends.
    auto parsed = parse_json_strict(c.json);
    if (!parsed) {
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << c.name << ": " << parsed.error().message;
      continue;
    }
    auto sealed = read_sealed_text(*parsed);
    // The result has two layers: the outer one says whether the reading succeeded, the inner one
    // whether there is a sealed text. Null succeeds with nothing inside, and a caller must test
    // both before using the value.
    if (c.error == "none") {
      ASSERT_TRUE(sealed) << c.name;
      EXPECT_FALSE(*sealed) << c.name;
    } else if (c.error.empty()) {
      ASSERT_TRUE(sealed && *sealed) << c.name;
      EXPECT_EQ(**sealed, (SealedText{4294967295u, "n", "c!"})) << c.name;
    } else {
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_NE(sealed.error().message.find(c.error), std::string::npos) << c.name << ": " << sealed.error().message;
    }
  }
}

TEST(JobRecord, AFullJobWritesByteForByteTheFileAnIndependentWriterMade) {
  const std::string golden = golden_state();
  // An empty text means that the golden file did not load. Stopping here names that cause instead
  // of a parse error further down.
  ASSERT_FALSE(golden.empty());
  auto job = decode_job(golden);
  ASSERT_TRUE(job) << job.error().message;
  // These spot checks show that the golden job carries a sealed source and a grant with a job id,
  // parts the minimal job lacks, so the byte comparison covers them as well.
  EXPECT_EQ(job->status, JobStatus::waiting_user);
  EXPECT_EQ(job->authorizationSourceSealed->version, 1u);
  EXPECT_EQ(job->requestGrant->jobId, "job_0123456789ab");
  // Comparing text instead of parsed values also pins the order of keys, the indentation and the
  // escapes. The compact form has a golden file of its own.
  EXPECT_EQ(encode_job_pretty(*job), golden);
  EXPECT_EQ(encode_job_compact(*job), golden_file("state.compact.json"));
}

TEST(JobRecord, TheSummaryCutsByCharactersAndNamesALabelOnlyWhenThereIsOne) {
  Job job;
  job.id = "job_0123456789ab";
  job.status = JobStatus::running;
  // The helper changes the job it captures by reference, so the later label checks run with the
  // goal that was set last.
  const auto summary_goal = [&job](std::string goal) {
    job.goal = std::move(goal);
    return job_summary_json(job)["goal"].get<std::string>();
  };
  // The goal's limit is 240 characters with the ellipsis counted in: 240 letters stay whole, and
  // 241 become 239 letters plus the ellipsis, which is 240 again.
  const std::string a240(240, 'a');
  EXPECT_EQ(summary_goal(a240), a240);
  EXPECT_EQ(summary_goal(a240 + "b"), std::string(239, 'a') + "\u2026");
  // This letter takes two bytes in UTF-8, so the text is 480 bytes long but has 240 characters and
  // stays whole. A limit counted in bytes would shorten it and could split a character.
  std::string e240;
  for (int i = 0; i < 240; ++i) e240 += "\u00e9";
  EXPECT_EQ(summary_goal(e240), e240);
  const Json unlabelled = job_summary_json(job);
  EXPECT_FALSE(unlabelled.contains("label"));
  EXPECT_EQ(unlabelled["status"], "running");
  EXPECT_EQ(unlabelled["id"], "job_0123456789ab");
  // The label's limit is 120 by the same rule: 121 letters become 119 and the ellipsis.
  job.label = std::string(121, 'l');
  const Json labelled = job_summary_json(job);
  EXPECT_EQ(labelled["label"], std::string(119, 'l') + "\u2026");
  EXPECT_EQ(labelled.dump().find("\"goal\""), 1u);  // keys in sorted order: goal, id, label, status
}

}  // namespace
}  // namespace zorvik::jobs
