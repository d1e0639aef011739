// The word tables of the owner-request analysis, kept as data in owner_request_words.json and
// compiled in. Read by owner_request.cpp and its tests; edit the JSON, not this code.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::authority {

// A table of words matched byte for byte.
class WordSet {
 public:
  WordSet() = default;
  explicit WordSet(std::vector<std::string> words);
  bool contains(std::string_view word) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), word, std::less<>());
  }
  bool contains_any(const std::vector<std::string>& words) const;
  // Entries as written in the data, duplicates included.
  std::size_t entry_count() const { return entries_; }

 private:
  std::vector<std::string> sorted_;
  std::size_t entries_ = 0;
};

struct OwnerRequestWords {
  WordSet filler_words, analysis_verbs, subject_words, negation_words, question_words;
  WordSet question_auxiliaries, question_auxiliary_subjects;  // "do you ..." questions
  WordSet effect_verbs;

  // Phrase markers: every space belongs to the marker.
  std::vector<std::string> analysis_markers, abbreviations, hypothetical_markers, reported_speech_markers,
      condition_markers, consequence_markers, sequence_connectors, negating_connectors;

  std::string attachments_start, attachments_end;  // lower case
  std::vector<std::string> quoted_reply_starts;
  std::string attribution_start, attribution_end;  // "on ... wrote:"
  std::vector<std::string> recipient_headers, polite_openings, mail_directives, send_directives;

  WordSet mail_verbs, drafting_verbs, channel_send_verbs, channel_reply_verbs, push_verbs, git_nouns, network_verbs,
      url_read_verbs, install_words, package_verbs, package_nouns, calendar_nouns, calendar_verbs, browser_nouns,
      browser_verbs, default_browser_words, managed_browser_words, desktop_nouns, desktop_verbs, pointer_verbs,
      viewing_verbs, app_nouns, app_verbs, app_name_lead_verbs, app_name_skip_words, image_nouns, image_verbs,
      integration_nouns, integration_verbs, channel_setup_verbs, vault_nouns, vault_verbs;
  std::vector<std::vector<std::string>> image_phrases;

  // Word and the channel it names, in the data's order.
  std::vector<std::pair<std::string, std::string>> channel_words;
};

// The tables from their JSON text; the "parse" error names the table that is missing or malformed.
Result<OwnerRequestWords> parse_owner_request_words(std::string_view json);

// The compiled-in JSON text.
std::string_view owner_request_words_json();

// The compiled-in tables, read once. Tables that do not read (a defect of the build) are
// reported on standard error and replaced by empty ones, which find no request at all.
const OwnerRequestWords& owner_request_words();

}  // namespace zorvik::authority
