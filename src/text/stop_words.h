// The English stop-word set: 33 words, built once on first use (the build
// is safe against concurrent first callers) and then shared read-only by
// every analyzer for the life of the process.
#pragma once

#include <string_view>
#include <unordered_set>

namespace zorbet {

class StopWords {
 public:
  // Exact byte equality with one of the words.
  bool contains(std::string_view token) const;
  size_t size() const { return words_.size(); }

 private:
  friend const StopWords& build_stop_words();
  StopWords();
  std::unordered_set<std::string_view> words_;
  size_t longest_ = 0;
};

// The process-wide set, built by the first caller.
const StopWords& build_stop_words();

}  // namespace zorbet
