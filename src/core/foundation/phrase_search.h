// First occurrence of each phrase of a fixed list in one pass over a text (a byte-level
// Aho-Corasick automaton). Used by the prompt-injection scanner, which runs on every outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::foundation {

class PhraseSearch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // How letters compare: byte for byte, or with ASCII letters of either case equal (bytes
  // above 0x7F still byte for byte).
  enum class Case : std::uint8_t { exact, ascii_insensitive };

  // An empty phrase never matches.
  explicit PhraseSearch(std::vector<std::string> phrases, Case letter_case = Case::exact);

  // A search in progress over a text fed in consecutive pieces.
  class Progress {
   public:
    // True once every phrase has been found: later pieces cannot change the answer.
    bool complete() const { return remaining_ == 0; }

   private:
    friend class PhraseSearch;
    std::vector<std::size_t> first_;
    std::size_t state_ = 0;
    std::size_t offset_ = 0;
    std::size_t remaining_ = 0;
    std::string pending_;  // the text so far, kept only by the plain-search fallback
  };

  Progress start() const;
  // Feeds the next piece; offsets count from the start of the first piece.
  void feed(Progress& progress, std::string_view piece) const;
  // For each phrase, in list order, the byte offset of its first occurrence, or npos.
  std::vector<std::size_t> finish(Progress progress) const;

  // The same in one call. Linear in the text: every byte costs one table step whatever the
  // phrases look like.
  std::vector<std::size_t> first_occurrences(std::string_view text) const;

 private:
  // Transitions are 16-bit; the top bit marks a target state that ends a phrase.
  static constexpr std::uint16_t kHasOutput = 0x8000;
  static constexpr std::size_t kMaxStates = kHasOutput;

  std::vector<std::size_t> naive_search(std::string_view text) const;
  // Notes the phrases that end at `state`, at `end` bytes from the text's start, keeping for
  // each the earliest start.
  void record_outputs(Progress& progress, std::size_t state, std::size_t end) const;

  std::vector<std::string> phrases_;  // ASCII letters lowered when the case is ignored
  Case case_ = Case::exact;
  bool use_automaton_ = false;               // false only for lists too large for 16-bit states
  std::size_t longest_ = 0;                  // the longest phrase's length in bytes
  unsigned class_bits_ = 0;                  // a state's row starts at state << class_bits_
  std::uint16_t byte_class_[256] = {};       // 0 for bytes that occur in no phrase
  std::vector<std::uint16_t> next_;          // one row of transitions per state
  std::vector<std::uint32_t> output_begin_;  // per state, its range in outputs_
  std::vector<std::uint32_t> outputs_;       // indices of the phrases that end at a state
};

}  // namespace zorvik::foundation
