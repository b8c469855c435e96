// A commit-test store with text spaces: registers spaces with the English
// analyzer, stages frames with their texts indexed, and reads back the
// text-space states of the engine and of a fresh open of the file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/text_staging.h"
#include "support/commit_store.h"
#include "support/text_state_view.h"

namespace zorbet::test {

using SpaceViews = std::map<uint32_t, TextStateView>;

inline SpaceViews space_views(const FileEngine& engine) {
  SpaceViews out;
  for (const auto& [id, state] : engine.caches.text_space_states) out[id] = view_of(state);
  return out;
}

class TextStore : public CommitStore {
 public:
  explicit TextStore(Durability mode = Durability::Buffered, const std::string& parent = "/tmp")
      : CommitStore(mode, parent) {}

  // A new text space (the first call also registers the analyzer, field
  // schema and profile it uses); its id.
  uint32_t space(const std::string& name) {
    std::unique_lock<ReadMostlyMutex> lock(shared().engine_lock());
    if (!parts_) {
      EXPECT_TRUE(register_analyzer(e(), AnalyzerDesc::english(0)).ok());
      EXPECT_TRUE(register_field_schema(e(), FieldSchemaDesc::single_body(0)).ok());
      EXPECT_TRUE(register_retrieval_profile(e(), RetrievalProfileDesc::default_bm25(0)).ok());
      parts_ = true;
    }
    TextSpaceDesc desc;
    desc.name = name;
    desc.analyzer_id = 1;
    desc.field_schema_id = 1;
    desc.default_profile_id = 1;
    auto id = register_text_space(e(), desc);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }

  Status index(uint64_t frame_id, uint32_t space) {
    std::unique_lock<ReadMostlyMutex> lock(shared().engine_lock());
    return index_frame_text(e(), frame_id, space);
  }

  // Puts `text` and indexes it in `space`; the frame id.
  uint64_t put_text(uint32_t collection, const std::string& text, uint32_t space) {
    const uint64_t id = put(collection, Bytes(text.begin(), text.end()));
    Status indexed = index(id, space);
    EXPECT_TRUE(indexed.ok()) << indexed.error().to_string();
    return id;
  }

  SpaceViews views() { return space_views(e()); }

  // The states a fresh open of the file loads, or nothing when it fails.
  std::optional<SpaceViews> reopened_views() const {
    OpenRegistry registry;
    auto opened = open_in(registry);
    if (!opened.ok()) {
      ADD_FAILURE() << "reopen: " << opened.error().to_string();
      return std::nullopt;
    }
    return space_views((*opened)->engine());
  }

 private:
  bool parts_ = false;
};

// Every term id of the view below next_term_id, each once.
inline bool ids_consecutive(const TextStateView& v) {
  std::vector<bool> seen(v.next_term_id, false);
  for (const auto& [term, t] : v.terms) {
    if (t.id >= v.next_term_id || seen[t.id]) return false;
    seen[t.id] = true;
  }
  return v.terms.size() == v.next_term_id;
}

}  // namespace zorbet::test
