/*
 * Keeps a process-wide list of texts behind one mutex and replaces their occurrences in a given
 * text. Masking collects the spans while holding the lock, releases it, then sorts and merges them
 * and copies out the text around them. The list is reached through one accessor, and its users
 * take the lock before they read or change it.
 */
#include "core/foundation/owner_secrets.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvik::foundation {

namespace {

struct NotedSecrets {
  std::mutex lock;
  std::deque<std::string> texts;  // oldest first, each once
};

NotedSecrets& noted() {
  static auto* secrets = new NotedSecrets;  // outlives every thread that may still mask a text
  return *secrets;
}

// The spans [begin, end) of the text that hold a secret, merged where they touch or overlap.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  {
    NotedSecrets& secrets = noted();
    std::lock_guard guard(secrets.lock);
    // The search resumes one byte after a hit, so self-overlapping occurrences count: "aa" in
    // "aaa" gives [0,2) and [1,3), later merged to [0,3).
    for (const std::string& secret : secrets.texts)
      for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
        spans.emplace_back(at, at + secret.size());
  }
  std::ranges::sort(spans);
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

}  // namespace

void note_owner_secret(std::string_view secret) {
  // An empty text would match at every position of whatever is masked.
  if (secret.empty()) return;
  NotedSecrets& secrets = noted();
  std::lock_guard guard(secrets.lock);
  // A repeated secret keeps its old place, so noting it again does not delay its being dropped.
  if (std::ranges::find(secrets.texts, secret) != secrets.texts.end()) return;
  secrets.texts.emplace_back(secret);
  if (secrets.texts.size() > kNotedOwnerSecrets) secrets.texts.pop_front();
}

bool owner_secrets_noted() {
  NotedSecrets& secrets = noted();
  std::lock_guard guard(secrets.lock);
  return !secrets.texts.empty();
}

std::string mask_owner_secrets(std::string_view text) {
  const auto spans = secret_spans(text);
  if (spans.empty()) return std::string(text);
  std::string out;
  std::size_t kept = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(kept, begin - kept));
    out.append(kMaskedSecret);
    kept = end;
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace zorvik::foundation
