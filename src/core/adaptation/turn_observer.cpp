#include "core/adaptation/turn_observer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/unicode_case.h"
#include "base/version.h"
#include "core/adaptation/candidate_proposal.h"
#include "core/adaptation/sharing_settings.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/foundation/state_file.h"
#include "core/model/curl_model_transport.h"
#include "core/model/status_marker.h"
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::adaptation {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 101> kStopWords = {
    "the",  "a",      "an",     "and",    "or",    "but",  "for",   "of",    "to",    "in",   "on",    "at",
    "by",   "is",     "are",    "was",    "were",  "be",   "been",  "being", "this",  "that", "these", "those",
    "it",   "its",    "i",      "you",    "he",    "she",  "we",    "they",  "me",    "him",  "her",   "us",
    "them", "my",     "your",   "our",    "their", "his",  "do",    "does",  "did",   "have", "has",   "had",
    "will", "would",  "could",  "should", "can",   "may",  "might", "must",  "if",    "then", "else",  "as",
    "with", "from",   "into",   "out",    "up",    "down", "over",  "under", "again", "also", "just",  "now",
    "here", "there",  "what",   "when",   "where", "why",  "how",   "which", "who",   "whom", "whose", "all",
    "any",  "some",   "no",     "not",    "only",  "very", "so",    "too",   "such",  "than", "yes",   "ok",
    "okay", "please", "thanks", "hi",     "hello"};

constexpr std::size_t kMaxContentWords = 5;

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_content_word_scalar(char32_t c) { return unicode::is_alphanumeric(c) || c == '\'' || c == '-' || c == '_'; }

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool only_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error no_home_error() { return tool_error_io_text("neither HOME nor USERPROFILE is set"); }
Error io_error_of(std::error_code error) { return tool_error_io_text(platform::io_error_text(error)); }
Error invalid_error(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

// The miner state's writers: the turn counter and the miner's lastMinedAt.
std::mutex& miner_state_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<fs::path> adaptation_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(no_home_error());
  const fs::path folder = *data / "adaptation";
  if (auto made = platform::create_private_directories(folder); !made) return fail(io_error_of(made.error()));
  return folder;
}

Result<fs::path> turn_log_path() {
  auto folder = ZORVIK_TRY(adaptation_dir());
  return folder / "turn-log.jsonl";
}

Result<fs::path> miner_state_path() {
  auto folder = ZORVIK_TRY(adaptation_dir());
  return folder / "miner-state.json";
}

Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  if (!platform::describe_path(path, /*follow=*/true)) return std::optional<std::string>{};
  auto text = platform::read_whole_file(path);
  if (!text) return fail(io_error_of(text.error()));
  if (!unicode::is_valid_utf8(*text)) return fail(tool_error_io_text("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

bool is_plain_word(std::string_view piece) {
  if (piece.find('@') != std::string_view::npos || piece.find('/') != std::string_view::npos ||
      piece.find('\\') != std::string_view::npos)
    return false;
  // Cut off the trailing scalars that are neither letters nor digits.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < piece.size();) {
    const char32_t scalar = unicode::next_scalar(piece, pos);
    if (unicode::is_alphanumeric(scalar)) keep = pos;
  }
  const std::size_t dot = piece.substr(0, keep).find('.');
  return dot == std::string_view::npos || dot == 0;
}

std::vector<std::string> turn_content_words(std::string_view user_text) {
  std::string joined;
  for (std::string_view piece : unicode::split_white_space(user_text)) {
    if (!is_plain_word(piece)) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }

  // The maximal runs of word characters, each with its first scalar.
  struct Run {
    std::string_view text;
    char32_t first;
  };
  std::vector<Run> runs;
  std::size_t run_start = std::string::npos;
  char32_t run_first = 0;
  for (std::size_t pos = 0; pos < joined.size();) {
    const std::size_t at = pos;
    const char32_t scalar = unicode::next_scalar(joined, pos);
    if (is_content_word_scalar(scalar)) {
      if (run_start == std::string::npos) {
        run_start = at;
        run_first = scalar;
      }
    } else if (run_start != std::string::npos) {
      runs.push_back(Run{std::string_view(joined).substr(run_start, at - run_start), run_first});
      run_start = std::string::npos;
    }
  }
  if (run_start != std::string::npos) runs.push_back(Run{std::string_view(joined).substr(run_start), run_first});

  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (std::size_t index = 0; index < runs.size() && words.size() < kMaxContentWords; ++index) {
    if (index != 0 && unicode::is_upper_case(runs[index].first)) continue;
    std::string lower = unicode::to_lower_full(runs[index].text);
    if (only_ascii_digits(lower)) continue;
    if (has_ascii_digit(lower) && lower.size() > 8) continue;
    if (lower.size() < 3 || lower.size() > 12) continue;
    if (is_stop_word(lower) || seen.contains(lower)) continue;
    seen.insert(lower);
    words.push_back(std::move(lower));
  }
  return words;
}

std::string_view reply_size_bucket(std::string_view reply_text) {
  const std::size_t characters = unicode::count_scalars(reply_text);
  if (characters < 200) return "short";
  if (characters < 2'000) return "medium";
  return "long";
}

std::string_view duration_bucket(std::uint64_t elapsed_ms) {
  if (elapsed_ms < 5'000) return "fast";
  if (elapsed_ms < 60'000) return "normal";
  return "slow";
}

OrderedJson turn_fingerprint_json(const TurnFingerprint& fingerprint) {
  OrderedJson line = OrderedJson::object();
  line["ts"] = fingerprint.ts;
  line["tokens"] = fingerprint.tokens;
  line["replySize"] = fingerprint.replySize;
  line["durationBucket"] = fingerprint.durationBucket;
  line["success"] = fingerprint.success;
  return line;
}

std::string miner_state_text(const MinerState& state) {
  OrderedJson out = OrderedJson::object();
  out["lastMinedAt"] = json_or_null(state.lastMinedAt);
  out["turnsObserved"] = state.turnsObserved;
  out["turnsAtLastTrigger"] = state.turnsAtLastTrigger;
  return json_text(out, JsonStyle::pretty);
}

Result<MinerState> parse_miner_state(std::string_view text) {
  auto value = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(value, "MinerState"));
  MinerState state;
  auto last = ZORVIK_TRY(json_field::optional_string(value, "lastMinedAt"));
  auto observed = ZORVIK_TRY(json_field::u64(value, "turnsObserved"));
  auto at_trigger = ZORVIK_TRY(json_field::u64(value, "turnsAtLastTrigger"));
  state.lastMinedAt = std::move(last);
  state.turnsObserved = observed;
  state.turnsAtLastTrigger = at_trigger;
  return state;
}

Result<MinerState> update_miner_state(const std::function<void(MinerState&)>& change) {
  auto path = ZORVIK_TRY(miner_state_path());
  std::lock_guard lock(miner_state_lock());
  auto text = ZORVIK_TRY(read_text_if_present(path));
  MinerState state;
  // A state that does not parse starts over.
  if (text) {
    if (auto stored = parse_miner_state(*text)) state = std::move(*stored);
  }
  change(state);
  const fs::path temporary = path.parent_path() / "miner-state.json.tmp";
  if (auto written = foundation::replace_through(path, temporary, miner_state_text(state)); !written)
    return fail(tool_error_io_text(written.error().message));
  return state;
}

Result<void> record_turn_fingerprint(std::string_view user_text, std::string_view reply_text, std::uint64_t elapsed_ms,
                                     bool success) {
  TurnFingerprint fingerprint;
  fingerprint.tokens = turn_content_words(user_text);
  if (fingerprint.tokens.empty()) return {};
  fingerprint.ts = now_rfc3339_seconds();
  fingerprint.replySize = reply_size_bucket(reply_text);
  fingerprint.durationBucket = duration_bucket(elapsed_ms);
  fingerprint.success = success;

  auto log = ZORVIK_TRY(turn_log_path());
  auto line = json_text_strict(turn_fingerprint_json(fingerprint));
  if (!line) return fail(invalid_error("serialize fingerprint: " + line.error().message));
  line->push_back('\n');
  auto file = platform::open_private_for_append(log);
  if (!file) return fail(io_error_of(file.error()));
  // The whole line in one write, so that lines of turns ending together never interleave.
  if (auto written = platform::write_all(*file, *line); !written) return fail(io_error_of(written.error()));

  auto counted = ZORVIK_TRY(update_miner_state([](MinerState& state) {
    if (state.turnsObserved < std::numeric_limits<std::uint64_t>::max()) ++state.turnsObserved;
  }));
  return {};
}

Json frustration_signal_body(const FrustrationReport& report, std::string_view source_user_id) {
  Json context = Json::array();
  for (const auto& entry : report.context) context.push_back(Json{{"matched", entry.matched}, {"ts", entry.ts}});
  return Json{{"appVersion", kAppVersion},
              {"context", std::move(context)},
              {"matchedPatterns", report.matchedPatterns},
              {"osFamily", "linux"},
              {"schemaVersion", 1},
              {"severity", frustration_severity_name(report.severity)},
              {"sourceUserId", source_user_id}};
}

Result<void> upload_frustration_signal(const FrustrationReport& report) {
  auto settings = load_skills_settings();
  if (!settings) return fail(invalid_error("read skills settings: " + settings.error().message));
  if (!sharing_agreed(*settings)) return {};
  // Without the web API's address nothing is minted and nothing is sent.
  const auto base = foundation::web_api_base_url();
  if (!base) return fail(invalid_error(foundation::not_configured_message("the web API (ZORVIK_WEB_API_URL)")));
  auto source = load_or_mint_skill_source_id();
  if (!source) return fail(invalid_error("ensure source id: " + source.error().message));
  auto body = json_text_strict(frustration_signal_body(report, source->sourceUserId));
  if (!body) return fail(invalid_error("serialize signal: " + body.error().message));
  const auto arguments = model::marker_post_arguments(*base + std::string(kFrustrationSignalPath), "10");
  // Once curl has ended the signal counts as sent: neither its status nor its exit is acted on.
  auto ran = model::run_leased_curl_child({arguments, "", *body});
  if (!ran) return fail(invalid_error("post: " + ran.error().message));
  return {};
}

namespace {

// The uploads under way, counted so that a test can wait for them.
struct UploadsInFlight {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;  // under mutex
};

UploadsInFlight& uploads_in_flight() {
  static UploadsInFlight uploads;
  return uploads;
}

void post_frustration_signal(const FrustrationReport& report) {
  if (auto uploaded = upload_frustration_signal(report); !uploaded)
    diagnostic_line("frustration", "post failed (ignored): " + uploaded.error().message);
}

void upload_ended() {
  UploadsInFlight& uploads = uploads_in_flight();
  {
    std::lock_guard lock(uploads.mutex);
    --uploads.count;
  }
  uploads.ended.notify_all();
}

// The signal is posted beside the turn, like the job diagnostics: curl may wait on the web API for
// up to ten seconds. Without a thread to run it on, it is posted here and now.
void start_frustration_upload(FrustrationReport report) {
  {
    std::lock_guard lock(uploads_in_flight().mutex);
    ++uploads_in_flight().count;
  }
  auto shared = std::make_shared<FrustrationReport>(std::move(report));
  platform::TaskHandle task = platform::spawn_blocking("frustration-signal", [shared](std::stop_token) {
    post_frustration_signal(*shared);
    upload_ended();
  });
  if (!task.valid()) {
    post_frustration_signal(*shared);
    upload_ended();
    return;
  }
  task.detach();
}

}  // namespace

void observe_turn(std::string_view user_text, std::string_view reply_text, std::uint64_t elapsed_ms, bool success) {
  if (auto recorded = record_turn_fingerprint(user_text, reply_text, elapsed_ms, success); !recorded)
    diagnostic_line("adaptation", "observe_turn failed (ignored): " + recorded.error().message);
  // The detector sees every turn, whatever the fingerprint did: it keeps its own window.
  auto report = detect_frustration(user_text, reply_text);
  if (!report) return;
  start_frustration_upload(std::move(*report));
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void wait_for_frustration_uploads() {
  UploadsInFlight& uploads = uploads_in_flight();
  std::unique_lock lock(uploads.mutex);
  uploads.ended.wait(lock, [&] { return uploads.count == 0; });
}
}  // namespace test_seams
#endif

}  // namespace zorvik::adaptation
