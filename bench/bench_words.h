// The vocabulary the instruction benches write their texts from: 600 made-up words and eight
// real ones that prompts can hit, so full-text matches are many but not everything.
#pragma once

#include <string>
#include <vector>

namespace zorvik::bench {

inline std::vector<std::string> bench_words() {
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back("word" + std::to_string(i * 7919 % 10007));
  for (const char* w : {"document", "folder", "image", "report", "calendar", "invoice", "meeting", "browser"}) {
    words.push_back(w);
  }
  return words;
}

}  // namespace zorvik::bench
