// The Snowball English ("Porter2") stemmer of libstemmer, shared by every
// analyzer that stems.
//
// An sb_stemmer keeps its output in itself, overwritten by its next call, so
// one cannot serve two threads. The shared object therefore holds nothing:
// each thread that stems gets its own sb_stemmer on first use, freed when
// the thread ends, beside a bounded cache of that thread's recent stems.
// Any number of threads may call stem() at once.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorbet {

class EnglishStemmer {
 public:
  // The process-wide stemmer. Fails only when libstemmer has no UTF-8
  // English algorithm, or no memory for one (OutOfMemory), which it checks on
  // the calling thread.
  static Result<const EnglishStemmer*> get();

  // The stem of `word` (UTF-8). A thread that cannot get a stemmer of its
  // own (no memory) throws std::bad_alloc, as any other allocation does, and
  // tries again at its next stem.
  std::string stem(std::string_view word) const;

  // The stem of `word`, valid until the calling thread's next stem.
  std::string_view stem_view(std::string_view word) const;

  // Stems `word` in place.
  void stem_in_place(std::string& word) const;

 private:
  EnglishStemmer() = default;
};

}  // namespace zorbet
