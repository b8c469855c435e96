#include "text/english_stemmer.h"

#include <libstemmer.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/word_hash.h"

namespace zorbet {

namespace {

// The calling thread's stemmer and its recent stems. The cache is dropped
// whole when it reaches its bound: words repeat heavily within a corpus, so
// even a short-lived cache saves most calls, and no eviction order is kept.
//
// The cache is an open-addressing table over one character arena: a slot
// names its word and, right after it, the word's stem. It grows by doubling
// up to its bound, so a thread that stems a few words keeps a small one.
class ThreadStemmer {
 public:
  static constexpr size_t kCacheLimit = 1 << 16;
  // Longer words skip the cache: they are rare and would only crowd it.
  static constexpr size_t kCacheWordLimit = 32;

  ThreadStemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}
  ~ThreadStemmer() { sb_stemmer_delete(stemmer_); }
  ThreadStemmer(const ThreadStemmer&) = delete;
  ThreadStemmer& operator=(const ThreadStemmer&) = delete;

  // A stemmer that could not be made (no memory) is tried again, so a thread
  // stems again once memory is back.
  bool ok() {
    if (stemmer_ == nullptr) stemmer_ = sb_stemmer_new("english", "UTF_8");
    return stemmer_ != nullptr;
  }

  // The stem of `word`, valid until the next call on this thread.
  std::string_view stem(std::string_view word) {
    if (word.empty() || word.size() > kCacheWordLimit) return raw_stem(word);
    const uint64_t hash = word_hash(word);
    if (!slots_.empty()) {
      for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.word_len == 0) break;
        if (slot.hash == hash && slot.word_len == word.size() &&
            std::memcmp(arena_.data() + slot.offset, word.data(), word.size()) == 0) {
          return {arena_.data() + slot.offset + slot.word_len, slot.stem_len};
        }
      }
    }
    const std::string_view out = raw_stem(word);
    if (out.size() > kCacheWordLimit * 2) return out;
    if (count_ >= kCacheLimit) clear();
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t offset = arena_.size();
    arena_.append(word);
    arena_.append(out);
    insert(Slot{hash, static_cast<uint32_t>(offset), static_cast<uint16_t>(word.size()),
                static_cast<uint16_t>(out.size())});
    ++count_;
    return {arena_.data() + offset + word.size(), out.size()};
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    // 0: an empty slot (the empty word is never cached).
    uint16_t word_len = 0;
    uint16_t stem_len = 0;
  };

  void insert(const Slot& slot) {
    size_t at = slot.hash & mask_;
    while (slots_[at].word_len != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.word_len != 0) insert(slot);
    }
  }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    arena_.clear();
    count_ = 0;
  }

  std::string_view raw_stem(std::string_view word) {
    if (!ok()) throw std::bad_alloc();
    // libstemmer takes an int length; a longer token is no English word.
    if (word.size() > INT_MAX) return word;
    const sb_symbol* out =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (out == nullptr) throw std::bad_alloc();
    return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_))};
  }

  sb_stemmer* stemmer_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::string arena_;
};

ThreadStemmer& thread_stemmer() {
  thread_local ThreadStemmer stemmer;
  return stemmer;
}

// libstemmer makes no stemmer both for an algorithm it lacks and for want of
// memory; its list tells the two apart.
bool english_listed() {
  for (const char** name = sb_stemmer_list(); *name != nullptr; ++name) {
    if (std::strcmp(*name, "english") == 0) return true;
  }
  return false;
}

}  // namespace

Result<const EnglishStemmer*> EnglishStemmer::get() {
  static const EnglishStemmer instance;
  if (!thread_stemmer().ok()) {
    if (english_listed()) return Error::out_of_memory("stemmer");
    return Error::other("libstemmer has no UTF-8 English stemmer");
  }
  return &instance;
}

std::string EnglishStemmer::stem(std::string_view word) const { return std::string(thread_stemmer().stem(word)); }

std::string_view EnglishStemmer::stem_view(std::string_view word) const { return thread_stemmer().stem(word); }

void EnglishStemmer::stem_in_place(std::string& word) const {
  const std::string_view out = thread_stemmer().stem(word);
  if (out != word) word.assign(out.data(), out.size());
}

}  // namespace zorbet
