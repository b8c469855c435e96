#include "text/english_stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>
#include <unordered_map>

namespace zorbet {

namespace {

// Hash and equality that take a string_view, so a cache probe copies
// nothing.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The calling thread's stemmer and its recent stems. The cache is dropped
// whole when it reaches its bound: words repeat heavily within a corpus, so
// even a short-lived cache saves most calls, and no eviction order is kept.
class ThreadStemmer {
 public:
  static constexpr size_t kCacheLimit = 1 << 14;
  // Longer words skip the cache: they are rare and would only crowd it.
  static constexpr size_t kCacheWordLimit = 32;

  ThreadStemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}
  ~ThreadStemmer() { sb_stemmer_delete(stemmer_); }
  ThreadStemmer(const ThreadStemmer&) = delete;
  ThreadStemmer& operator=(const ThreadStemmer&) = delete;

  bool ok() const { return stemmer_ != nullptr; }

  // The stem of `word`, valid until the next call on this thread.
  std::string_view stem(std::string_view word) {
    if (word.size() > kCacheWordLimit) return raw_stem(word);
    if (auto it = cache_.find(word); it != cache_.end()) return it->second;
    if (cache_.size() >= kCacheLimit) cache_.clear();
    const std::string_view out = raw_stem(word);
    return cache_.emplace(std::string(word), std::string(out)).first->second;
  }

 private:
  std::string_view raw_stem(std::string_view word) {
    if (stemmer_ == nullptr) throw std::bad_alloc();
    // libstemmer takes an int length; a longer token is no English word.
    if (word.size() > INT_MAX) return word;
    const sb_symbol* out =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (out == nullptr) throw std::bad_alloc();
    return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_))};
  }

  sb_stemmer* stemmer_;
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> cache_;
};

ThreadStemmer& thread_stemmer() {
  thread_local ThreadStemmer stemmer;
  return stemmer;
}

}  // namespace

Result<const EnglishStemmer*> EnglishStemmer::get() {
  static const EnglishStemmer instance;
  if (!thread_stemmer().ok()) return Error::other("libstemmer has no UTF-8 English stemmer");
  return &instance;
}

std::string EnglishStemmer::stem(std::string_view word) const { return std::string(thread_stemmer().stem(word)); }

void EnglishStemmer::stem_in_place(std::string& word) const {
  const std::string_view out = thread_stemmer().stem(word);
  if (out != word) word.assign(out.data(), out.size());
}

}  // namespace zorbet
