/*
 * Names each profile type for messages, falling back to "Unknown" for a value outside the four
 * enumerators, and builds the default BM25 descriptor with k1 1.2 and b 0.75.
 */
#include "format/profile_records.h"

namespace zorbet {

const char* profile_type_name(ProfileType t) {
  switch (t) {
    case ProfileType::Bm25: return "Bm25";
    case ProfileType::Tfidf: return "Tfidf";
    case ProfileType::JaccardExact: return "JaccardExact";
    case ProfileType::JaccardWeighted: return "JaccardWeighted";
  }
  return "Unknown";
}

RetrievalProfileDesc RetrievalProfileDesc::default_bm25(uint32_t id) {
  return RetrievalProfileDesc{id, ProfileType::Bm25, Bm25Params{1.2f, 0.75f, SpareCode::Zero}};
}

}  // namespace zorbet
