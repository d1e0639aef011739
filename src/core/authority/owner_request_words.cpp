/*
 * Turns the JSON text compiled into the program into the word tables of the owner-request
 * analysis, checking the shape of each table as it is read. The text is parsed strictly, then the
 * tables are filled one by one into a single value, and the first table that is missing or
 * malformed ends the read with an error naming it, so a caller gets a complete set or none. The
 * process-wide accessor does this once, on first use, and keeps the result for later calls. If the
 * read fails, it reports the problem and serves default-constructed tables instead of stopping the
 * program.
 */
#include "core/authority/owner_request_words.h"

#include <cstdio>

#include "base/diagnostic.h"
#include "base/json.h"

namespace zorvik::authority {

namespace detail {
// owner_request_words.json, compiled in by the build.
extern const std::string_view kOwnerRequestWordsJson;
}  // namespace detail

std::string_view owner_request_words_json() { return detail::kOwnerRequestWordsJson; }

// Sorting must come before std::unique, which only drops equal neighbours: "b", "a", "b" becomes
// "a", "b", "b" and then "a", "b". entries_ is set before the body runs, so it does not reflect
// the removal of duplicates.
WordSet::WordSet(std::vector<std::string> words) : sorted_(std::move(words)), entries_(sorted_.size()) {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

// Stops at the first hit; an empty list gives false.
bool WordSet::contains_any(const std::vector<std::string>& words) const {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains(w); });
}

namespace {

using Problem = std::string;

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
std::expected<const Json*, Problem> member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected("missing table `" + std::string(key) + "`");
  return &*found;
}

// An empty text is accepted here, unlike an entry in list().
std::expected<std::string, Problem> text(const Json& object, std::string_view key) {
  auto value = ZORVIK_TRY(member(object, key));
  if (!value->is_string()) return std::unexpected("table `" + std::string(key) + "` is not a text");
  return value->get<std::string>();
}

// An empty array is refused as well as a wrong type, so a table emptied by mistake fails the whole
// read. Order and duplicates are kept; the callers that need a set get both settled by WordSet.
std::expected<std::vector<std::string>, Problem> list(const Json& object, std::string_view key) {
  auto value = ZORVIK_TRY(member(object, key));
  if (!value->is_array() || value->empty())
    return std::unexpected("table `" + std::string(key) + "` is not a list of texts");
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty())
      return std::unexpected("table `" + std::string(key) + "` has an entry that is not a text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads every table in turn; the first failure is kept and later reads do nothing.
struct Reader {
  const Json& object;
  // Empty means no failure so far. Results may be used only after this has been checked, because a
  // failed read returns an empty value that looks like data.
  Problem error;

  std::vector<std::string> list_of(std::string_view key) {
    if (!error.empty()) return {};
    auto out = list(object, key);
    if (!out) {
      error = out.error();
      return {};
    }
    return std::move(*out);
  }
  // After a failure this builds an empty set from the empty list, and the error stays in place for
  // the caller's check.
  WordSet words(std::string_view key) { return WordSet(list_of(key)); }
  std::string text_of(std::string_view key) {
    if (!error.empty()) return {};
    auto out = text(object, key);
    if (!out) error = out.error();
    return out.value_or("");
  }
};

// Keys that are not asked for are ignored. Adding a table therefore means adding a read here and
// the key in the JSON together, since every table read is required.
std::expected<OwnerRequestWords, std::string> read_tables(const Json& root) {
  if (!root.is_object()) return std::unexpected("the word tables are not an object");

  OwnerRequestWords w;
  Reader r{root, {}};
  w.filler_words = r.words("fillerWords");
  w.analysis_verbs = r.words("analysisVerbs");
  w.subject_words = r.words("subjectWords");
  w.negation_words = r.words("negationWords");
  w.question_words = r.words("questionWords");
  w.question_auxiliaries = r.words("questionAuxiliaries");
  w.question_auxiliary_subjects = r.words("questionAuxiliarySubjects");
  w.effect_verbs = r.words("effectVerbs");
  // From here on the tables are ordered lists, not sets, so entries keep the order they have in
  // the JSON.
  w.analysis_markers = r.list_of("analysisMarkers");
  w.abbreviations = r.list_of("abbreviations");
  w.hypothetical_markers = r.list_of("hypotheticalMarkers");
  w.reported_speech_markers = r.list_of("reportedSpeechMarkers");
  w.condition_markers = r.list_of("conditionMarkers");
  w.consequence_markers = r.list_of("consequenceMarkers");
  w.sequence_connectors = r.list_of("sequenceConnectors");
  w.negating_connectors = r.list_of("negatingConnectors");
  w.quoted_reply_starts = r.list_of("quotedReplyStarts");
  w.recipient_headers = r.list_of("recipientHeaders");
  w.polite_openings = r.list_of("politeOpenings");
  w.mail_directives = r.list_of("mailDirectives");
  w.send_directives = r.list_of("sendDirectives");
  // One check covers all the reads above. If `effectVerbs` is missing, the later reads return at
  // once and the error is still "missing table `effectVerbs`".
  if (!r.error.empty()) return std::unexpected(r.error);

  // Both tables have the same shape, an object with `start` and `end`, so one loop fills them
  // through pointers into `w`.
  for (auto [key, start, end] : {std::tuple{"attachmentsBlock", &w.attachments_start, &w.attachments_end},
                                 std::tuple{"quotedReplyAttribution", &w.attribution_start, &w.attribution_end}}) {
    auto pair = ZORVIK_TRY(member(root, key));
    if (!pair->is_object()) return std::unexpected("table `" + std::string(key) + "` is not an object");
    // A new Reader for each object, since a Reader looks up keys in one object only. Its message
    // lacks the outer name, which is put in front below: "attachmentsBlock: missing table
    // `start`".
    Reader inner{*pair, {}};
    *start = inner.text_of("start");
    *end = inner.text_of("end");
    if (!inner.error.empty()) return std::unexpected(std::string(key) + ": " + inner.error);
  }

  auto actions = ZORVIK_TRY(member(root, "actions"));
  if (!actions->is_object()) return std::unexpected("table `actions` is not an object");
  Reader a{*actions, {}};
  w.mail_verbs = a.words("mailVerbs");
  w.drafting_verbs = a.words("draftingVerbs");
  w.channel_send_verbs = a.words("channelSendVerbs");
  w.channel_reply_verbs = a.words("channelReplyVerbs");
  w.push_verbs = a.words("pushVerbs");
  w.git_nouns = a.words("gitNouns");
  w.network_verbs = a.words("networkVerbs");
  w.url_read_verbs = a.words("urlReadVerbs");
  w.install_words = a.words("installWords");
  w.package_verbs = a.words("packageVerbs");
  w.package_nouns = a.words("packageNouns");
  w.calendar_nouns = a.words("calendarNouns");
  w.calendar_verbs = a.words("calendarVerbs");
  w.browser_nouns = a.words("browserNouns");
  w.browser_verbs = a.words("browserVerbs");
  w.default_browser_words = a.words("defaultBrowserWords");
  w.managed_browser_words = a.words("managedBrowserWords");
  w.desktop_nouns = a.words("desktopNouns");
  w.desktop_verbs = a.words("desktopVerbs");
  w.pointer_verbs = a.words("pointerVerbs");
  w.viewing_verbs = a.words("viewingVerbs");
  w.app_nouns = a.words("appNouns");
  w.app_verbs = a.words("appVerbs");
  w.app_name_lead_verbs = a.words("appNameLeadVerbs");
  w.app_name_skip_words = a.words("appNameSkipWords");
  w.image_nouns = a.words("imageNouns");
  w.image_verbs = a.words("imageVerbs");
  w.integration_nouns = a.words("integrationNouns");
  w.integration_verbs = a.words("integrationVerbs");
  w.channel_setup_verbs = a.words("channelSetupVerbs");
  w.vault_nouns = a.words("vaultNouns");
  w.vault_verbs = a.words("vaultVerbs");
  if (!a.error.empty()) return std::unexpected("actions: " + a.error);

  // Read by hand because it is a list of word lists, which Reader cannot return. The list itself
  // may be empty, but each phrase in it needs at least one word.
  auto phrases = member(*actions, "imagePhrases");
  if (!phrases) return std::unexpected("actions: " + phrases.error());
  if (!(*phrases)->is_array()) return std::unexpected("actions: table `imagePhrases` is not a list");
  for (const auto& phrase : **phrases) {
    // list() looks its value up by key, so the phrase is wrapped in a one-key object to reuse the
    // same checks. Its message would name the made-up key `phrase`, so it is replaced by one
    // naming `imagePhrases`.
    const Json holder = Json{{"phrase", phrase}};
    auto words = list(holder, "phrase");
    if (!words) return std::unexpected("actions: table `imagePhrases` has an entry that is not a list of words");
    w.image_phrases.push_back(std::move(*words));
  }

  auto channels = ZORVIK_TRY(member(root, "channelWords"));
  if (!channels->is_object()) return std::unexpected("table `channelWords` is not an object");
  // The JSON key is the word and its value the channel, so several words can lead to the same
  // channel. An empty object is accepted and adds no pairs.
  for (const auto& [word, channel] : channels->items()) {
    if (!channel.is_string()) return std::unexpected("table `channelWords` has a channel that is not a text");
    w.channel_words.emplace_back(word, channel.get<std::string>());
  }
  return w;
}

}  // namespace

// Bad JSON and bad tables both come back as an error in the Result; text that parses but has a
// wrong table is reported with the message from read_tables.
Result<OwnerRequestWords> parse_owner_request_words(std::string_view json_text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(json_text));
  auto words = read_tables(parsed);
  if (!words) return fail(tool_error_parse(words.error()));
  return std::move(*words);
}

const OwnerRequestWords& owner_request_words() {
  // Initialised once even when several threads call first, and then only read. A failure is not
  // retried: the diagnostic line is written once and the default tables stay for the life of the
  // process.
  static const OwnerRequestWords words = [] {
    auto parsed = parse_owner_request_words(owner_request_words_json());
    if (parsed) return std::move(*parsed);
    diagnostic_line("authority", "the owner-request word tables do not read: " + parsed.error().message);
    return OwnerRequestWords{};
  }();
  return words;
}

}  // namespace zorvik::authority
