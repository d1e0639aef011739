#include "core/foundation/phrase_search.h"

#include <deque>
#include <utility>

namespace zorvik::foundation {

PhraseSearch::PhraseSearch(std::vector<std::string> phrases) : phrases_(std::move(phrases)) {
  // Bytes that occur in no phrase share class 0, which keeps the rows narrow.
  std::size_t classes = 1;
  for (const std::string& phrase : phrases_) {
    for (const char ch : phrase) {
      const auto b = static_cast<unsigned char>(ch);
      if (byte_class_[b] == 0) byte_class_[b] = static_cast<std::uint16_t>(classes++);
    }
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

void PhraseSearch::feed(Progress& progress, std::string_view piece) const {
  if (progress.remaining_ == 0) return;
  if (!use_automaton_) {
    progress.pending_ += piece;
    return;
  }
  const std::uint16_t* table = next_.data();
  const unsigned bits = class_bits_;
  std::size_t state = progress.state_;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const std::uint16_t entry = table[(state << bits) | byte_class_[static_cast<unsigned char>(piece[i])]];
    state = entry & static_cast<std::uint16_t>(~kHasOutput);
    if ((entry & kHasOutput) == 0) [[likely]]
      continue;
    const std::size_t end = progress.offset_ + i + 1;
    for (std::uint32_t k = output_begin_[state]; k < output_begin_[state + 1]; ++k) {
      const std::uint32_t index = outputs_[k];
      if (progress.first_[index] != npos) continue;
      progress.first_[index] = end - phrases_[index].size();
      if (--progress.remaining_ == 0) return;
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

std::vector<std::size_t> PhraseSearch::naive_search(std::string_view text) const {
  std::vector<std::size_t> first(phrases_.size(), npos);
  for (std::size_t index = 0; index < phrases_.size(); ++index) {
    if (phrases_[index].empty()) continue;
    const std::size_t at = text.find(phrases_[index]);
    if (at != std::string_view::npos) first[index] = at;
  }
  return first;
}

}  // namespace zorvik::foundation
