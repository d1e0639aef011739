#include "core/model/vocabulary_filter.h"

#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"

namespace zorvik::model {

namespace {

constexpr std::string_view kWord = "openclaw";
constexpr std::string_view kCapitalReplacement = "AGENT RUNTIME";
constexpr std::string_view kReplacement = "the agent runtime";

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool ends_link(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
      return true;
    default:
      return false;
  }
}

std::vector<Span> protected_spans(std::string_view text) {
  std::vector<Span> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("```")) {
      const std::size_t close = text.find("```", pos + 3);
      end = close == std::string_view::npos ? text.size() : close + 3;
    } else if (rest.front() == '`') {
      const std::size_t close = text.find_first_of("`\n", pos + 1);
      if (close == std::string_view::npos) {
        end = text.size();
      } else {
        end = text[close] == '`' ? close + 1 : close;
      }
    } else if (rest.starts_with("http://") || rest.starts_with("https://")) {
      end = pos;
      while (end < text.size() && !ends_link(text[end])) ++end;
    }
    if (end == std::string_view::npos) {
      ++pos;
      continue;
    }
    spans.push_back({pos, end});
    pos = end;
  }
  return spans;
}

bool all_capitals(std::string_view occurrence) {
  for (char c : occurrence) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

FilteredText filter_runtime_vocabulary(std::string_view text) {
  if (text.empty()) return {};
  const std::string lowered = unicode::ascii_lower(text);
  std::size_t hit = lowered.find(kWord);
  if (hit == std::string::npos) return {std::string(text), 0};

  const std::vector<Span> spans = protected_spans(text);
  std::size_t span_index = 0;
  FilteredText out;
  out.text.reserve(text.size());
  std::size_t copied = 0;
  for (; hit != std::string::npos; hit = lowered.find(kWord, hit + kWord.size())) {
    // Spans are ordered and occurrences only move forward.
    while (span_index < spans.size() && spans[span_index].end <= hit) ++span_index;
    if (span_index < spans.size() && spans[span_index].begin <= hit) continue;
    out.text.append(text.substr(copied, hit - copied));
    out.text.append(all_capitals(text.substr(hit, kWord.size())) ? kCapitalReplacement : kReplacement);
    copied = hit + kWord.size();
    ++out.replacements;
  }
  out.text.append(text.substr(copied));
  return out;
}

std::optional<foundation::AuditEvent> brand_redaction_audit_event(std::string_view turn_id, std::size_t count) {
  if (count == 0) return std::nullopt;
  Json details = Json::object();
  details["turnId"] = std::string(turn_id);
  details["redactionCount"] = count;
  foundation::AuditEvent event;
  event.kind = "vocabulary_filter.brand_redacted";
  event.severity = "info";
  event.summary = fmt::format("Redacted {} runtime-brand leak(s) before WebView delivery", count);
  event.surface = "agent_runtime";
  event.details = std::move(details);
  return event;
}

void audit_brand_redaction(std::string_view turn_id, std::size_t count) {
  if (auto event = brand_redaction_audit_event(turn_id, count)) {
    static_cast<void>(foundation::append_audit_event(std::move(*event)));
  }
}

}  // namespace zorvik::model
