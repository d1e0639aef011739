// What the owner's own message asks for: the kinds of outside effect requested in the
// imperative and the things it names. Used by turn admission and job authorization to bound a grant.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::authority {

// Each list sorted in ascending byte order without duplicates.
struct OwnerRequestAnalysis {
  std::vector<std::string> action_classes;  // "action:mail_send", "action:git_push", ...
  std::vector<std::string> words;           // lower-case words of the instruction
  std::vector<std::string> recipients;      // lower-case mail addresses
  std::vector<std::string> channels;        // telegram, slack, teams, email-in
  std::vector<std::string> endpoints;       // canonical URLs
  std::vector<std::string> local_paths;
  bool operator==(const OwnerRequestAnalysis&) const = default;
};

// The two facts the analysis takes from outside the message.
struct OwnerRequestSettings {
  std::optional<std::filesystem::path> home;        // for "~" paths; none: such words are passed over
  std::optional<std::string> model_proxy_endpoint;  // added for "embed"; none when not configured
};

// The home folder of the environment and the configured model proxy's origin.
OwnerRequestSettings owner_request_settings();

// Deterministic and without a model; cannot fail. Ill-formed UTF-8 in the message is read as
// U+FFFD. An empty or entirely ignored message gives empty lists.
OwnerRequestAnalysis analyze_owner_request_text(std::string_view message, const OwnerRequestSettings& settings);
OwnerRequestAnalysis analyze_owner_request_text(std::string_view message);

// A piece of a clause, and whether it follows a negating connector.
struct ClauseSegment {
  std::string text;
  bool negated = false;
  bool operator==(const ClauseSegment&) const = default;
};

std::vector<ClauseSegment> split_clause_segments(std::string_view clause);
// Some segment not after a negating connector starts (filler words passed over) with an
// effect verb that is not an analysis verb.
bool clause_has_effect_verb(std::string_view clause);
// Lower-cased, the double quote and ' ( ) , ; [ ] { } replaced by spaces, one space added at
// each end: byte positions shift by exactly one.
std::string pad_normalized_sentence(std::string_view sentence);

std::optional<std::string> normalize_email_address(std::string_view candidate);
// Appends the addresses of a list, stopping at the first token that is not one.
void parse_address_list(std::string_view text, std::vector<std::string>& addresses);

bool looks_like_local_path(std::string_view word);
std::optional<std::string> absolute_local_path(std::string_view word);

// The URL in its canonical form: scheme among `allowed_schemes`, a host, no user name or
// password, no fragment, the query rewritten from its form pairs, trailing "/" removed.
std::optional<std::string> canonical_endpoint_url(std::string_view word,
                                                  const std::vector<std::string_view>& allowed_schemes);
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view url);

// At least 2 bytes, no "@", not beginning with http(s).
bool is_plain_name_text(std::string_view word);
// Its lower-cased form begins with "https://" or "http://".
bool starts_with_http_scheme(std::string_view word);

// The stages of the analysis, in order, for the analysis and its tests.
namespace owner_request_stages {

// 1: the attachments block and its marker lines dropped; every kept line ends in "\n".
std::string drop_attachments_block(std::string_view text);
// 2: quotations, escaped characters and code spans with spaces blanked, line feeds kept.
std::string blank_quoted_material(std::string_view text);
// 3: the lines up to the first quoted-reply or forwarded-message line.
std::string owner_authored_lines(std::string_view text);
// 4: the text before the earliest analysis marker.
std::string_view cut_at_analysis_markers(std::string_view text);
// 5: recipients named by the first non-empty line, sorted, without duplicates.
std::vector<std::string> first_line_recipients(std::string_view instruction);
// 6: trimmed, non-empty sentences.
std::vector<std::string> split_sentences(std::string_view instruction);
// 7: the sentence's clause, or none when the sentence is skipped.
std::optional<std::string> sentence_clause(std::string_view sentence);

// 8: what the clauses contribute.
struct ImperativeSegment {
  std::vector<std::string> lower;    // lower-cased words
  std::vector<std::string> written;  // the same words as written
};
struct ClauseWords {
  std::vector<std::string> imperative;   // lower-cased
  std::vector<std::string> context;      // lower-cased
  std::vector<std::string> instruction;  // as written
  std::vector<ImperativeSegment> imperative_segments;
};
void collect_clause_words(std::string_view clause, ClauseWords& into);

// 10.2: up to 64 words of quotations and of code spans with white space in the message as
// received (before blanking), lower-cased, single bytes, addresses and URLs left out.
std::vector<std::string> quoted_words(std::string_view message);

}  // namespace owner_request_stages

}  // namespace zorvik::authority
