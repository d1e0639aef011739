#include "core/foundation/phrase_search.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/unicode.h"

namespace zorvik::foundation {

PhraseSearch::PhraseSearch(std::vector<std::string> phrases, Case letter_case)
    : phrases_(std::move(phrases)), case_(letter_case) {
  if (case_ == Case::ascii_insensitive) {
    for (std::string& phrase : phrases_) phrase = unicode::ascii_lower(phrase);
  }
  // Bytes that occur in no phrase share class 0, which keeps the rows narrow.
  std::size_t classes = 1;
  for (const std::string& phrase : phrases_) {
    for (const char ch : phrase) {
      const auto b = static_cast<unsigned char>(ch);
      if (byte_class_[b] == 0) byte_class_[b] = static_cast<std::uint16_t>(classes++);
    }
  }
  // Capitals step as their lower-case letters do: the text needs no lowered copy.
  if (case_ == Case::ascii_insensitive) {
    for (unsigned b = 'A'; b <= 'Z'; ++b) byte_class_[b] = byte_class_[b | 0x20];
  }
  while ((std::size_t{1} << class_bits_) < classes) ++class_bits_;
  const std::size_t width = std::size_t{1} << class_bits_;

  // The trie: -1 marks a missing edge until the breadth-first pass fills it in.
  std::vector<std::vector<std::int32_t>> edges(1, std::vector<std::int32_t>(width, -1));
  std::vector<std::vector<std::uint32_t>> ends(1);
  for (std::size_t index = 0; index < phrases_.size(); ++index) {
    const std::string& phrase = phrases_[index];
    if (phrase.empty()) continue;
    std::size_t state = 0;
    for (const char ch : phrase) {
      const std::uint16_t c = byte_class_[static_cast<unsigned char>(ch)];
      if (edges[state][c] < 0) {
        if (edges.size() >= kMaxStates) return;  // too large for the table: plain searches
        edges[state][c] = static_cast<std::int32_t>(edges.size());
        edges.emplace_back(width, -1);
        ends.emplace_back();
      }
      state = static_cast<std::size_t>(edges[state][c]);
    }
    ends[state].push_back(static_cast<std::uint32_t>(index));
    longest_ = std::max(longest_, phrase.size());
  }

  // Failure links in breadth-first order turn the trie into a complete automaton; a state's
  // outputs include those of its failure state, which is shallower and so already complete.
  std::vector<std::size_t> fail(edges.size(), 0);
  std::deque<std::size_t> queue;
  for (std::size_t c = 0; c < width; ++c) {
    if (edges[0][c] < 0) {
      edges[0][c] = 0;
    } else {
      queue.push_back(static_cast<std::size_t>(edges[0][c]));
    }
  }
  while (!queue.empty()) {
    const std::size_t state = queue.front();
    queue.pop_front();
    for (std::size_t c = 0; c < width; ++c) {
      const std::int32_t target = edges[state][c];
      const std::int32_t fallback = edges[fail[state]][c];
      if (target < 0) {
        edges[state][c] = fallback;
        continue;
      }
      const auto t = static_cast<std::size_t>(target);
      fail[t] = static_cast<std::size_t>(fallback);
      ends[t].insert(ends[t].end(), ends[fail[t]].begin(), ends[fail[t]].end());
      queue.push_back(t);
    }
  }

  next_.assign(edges.size() * width, 0);
  for (std::size_t state = 0; state < edges.size(); ++state) {
    for (std::size_t c = 0; c < width; ++c) {
      const auto target = static_cast<std::size_t>(edges[state][c]);
      auto entry = static_cast<std::uint16_t>(target);
      if (!ends[target].empty()) entry |= kHasOutput;
      next_[(state << class_bits_) | c] = entry;
    }
  }
  output_begin_.reserve(edges.size() + 1);
  for (const auto& list : ends) {
    output_begin_.push_back(static_cast<std::uint32_t>(outputs_.size()));
    outputs_.insert(outputs_.end(), list.begin(), list.end());
  }
  output_begin_.push_back(static_cast<std::uint32_t>(outputs_.size()));
  use_automaton_ = true;
}

PhraseSearch::Progress PhraseSearch::start() const {
  Progress progress;
  progress.first_.assign(phrases_.size(), npos);
  for (const std::string& phrase : phrases_) progress.remaining_ += phrase.empty() ? 0 : 1;
  return progress;
}

void PhraseSearch::record_outputs(Progress& progress, std::size_t state, std::size_t end) const {
  for (std::uint32_t k = output_begin_[state]; k < output_begin_[state + 1]; ++k) {
    const std::uint32_t index = outputs_[k];
    const std::size_t start = end - phrases_[index].size();
    std::size_t& first = progress.first_[index];
    if (first == npos) {
      first = start;
      --progress.remaining_;
    } else if (start < first) {
      first = start;
    }
  }
}

void PhraseSearch::feed(Progress& progress, std::string_view piece) const {
  if (progress.remaining_ == 0) return;
  if (!use_automaton_) {
    progress.pending_ += piece;
    return;
  }
  const std::uint16_t* table = next_.data();
  const unsigned bits = class_bits_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  constexpr auto kStateMask = static_cast<std::uint16_t>(~kHasOutput);
  std::size_t state = progress.state_;
  std::size_t i = 0;
  // A long piece is walked as four parts at once: the four chains of table lookups do not wait
  // for each other, which multiplies the rate. Each part but the last runs on past its end by
  // the longest phrase, so it sees every phrase that starts in it; each part but the first
  // starts afresh and sees every phrase that starts in it or later. Past the longest phrase's
  // length a walk's state is the one a single walk would have, so the last part's carries on
  // into the next piece.
  constexpr std::size_t kWays = 4;
  if (longest_ > 0 && piece.size() >= 64 * longest_) {
    const std::size_t overlap = longest_ - 1;
    const std::size_t part = (piece.size() - overlap) / kWays;
    const std::size_t together = part + overlap;  // steps every walk takes
    // Four named states, not an array: the compiler keeps them in registers.
    std::size_t s0 = state, s1 = 0, s2 = 0, s3 = 0;
    const unsigned char* p0 = bytes;
    const unsigned char* p1 = bytes + part;
    const unsigned char* p2 = bytes + 2 * part;
    const unsigned char* p3 = bytes + 3 * part;
    for (std::size_t k = 0; k < together; ++k) {
      const std::uint16_t e0 = table[(s0 << bits) | byte_class_[p0[k]]];
      const std::uint16_t e1 = table[(s1 << bits) | byte_class_[p1[k]]];
      const std::uint16_t e2 = table[(s2 << bits) | byte_class_[p2[k]]];
      const std::uint16_t e3 = table[(s3 << bits) | byte_class_[p3[k]]];
      s0 = e0 & kStateMask;
      s1 = e1 & kStateMask;
      s2 = e2 & kStateMask;
      s3 = e3 & kStateMask;
      if (((e0 | e1 | e2 | e3) & kHasOutput) != 0) [[unlikely]] {
        const std::size_t at = progress.offset_ + k + 1;
        if ((e0 & kHasOutput) != 0) record_outputs(progress, s0, at);
        if ((e1 & kHasOutput) != 0) record_outputs(progress, s1, at + part);
        if ((e2 & kHasOutput) != 0) record_outputs(progress, s2, at + 2 * part);
        if ((e3 & kHasOutput) != 0) record_outputs(progress, s3, at + 3 * part);
      }
    }
    std::size_t last = s3;
    for (std::size_t k = (kWays - 1) * part + together; k < piece.size(); ++k) {
      const std::uint16_t entry = table[(last << bits) | byte_class_[bytes[k]]];
      last = entry & kStateMask;
      if ((entry & kHasOutput) != 0) [[unlikely]]
        record_outputs(progress, last, progress.offset_ + k + 1);
    }
    state = last;
    i = piece.size();
  }
  for (; i < piece.size(); ++i) {
    const std::uint16_t entry = table[(state << bits) | byte_class_[bytes[i]]];
    state = entry & kStateMask;
    if ((entry & kHasOutput) != 0) [[unlikely]] {
      record_outputs(progress, state, progress.offset_ + i + 1);
      if (progress.remaining_ == 0) return;
    }
  }
  progress.state_ = state;
  progress.offset_ += piece.size();
}

std::vector<std::size_t> PhraseSearch::finish(Progress progress) const {
  if (use_automaton_) return std::move(progress.first_);
  return naive_search(progress.pending_);
}

std::vector<std::size_t> PhraseSearch::first_occurrences(std::string_view text) const {
  Progress progress = start();
  feed(progress, text);
  return finish(std::move(progress));
}

std::vector<std::size_t> PhraseSearch::naive_search(std::string_view original) const {
  const std::string folded = case_ == Case::ascii_insensitive ? unicode::ascii_lower(original) : std::string();
  const std::string_view text = case_ == Case::ascii_insensitive ? std::string_view(folded) : original;
  std::vector<std::size_t> first(phrases_.size(), npos);
  for (std::size_t index = 0; index < phrases_.size(); ++index) {
    if (phrases_[index].empty()) continue;
    const std::size_t at = text.find(phrases_[index]);
    if (at != std::string_view::npos) first[index] = at;
  }
  return first;
}

}  // namespace zorvik::foundation
