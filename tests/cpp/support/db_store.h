// A store file for the database layer's declaration tests: created with
// Buffered durability, opened through a private open registry, with a Store
// made over its engine (its catalog filled from the file). More Stores over
// the same engine stand for more Stores of the file in one process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "db/store.h"
#include "file/engine/api.h"
#include "support/store_fixture.h"

namespace zorbet::test {

inline CreateOptions buffered_create(uint32_t max_dim = 4096) {
  CreateOptions options;
  options.durability = Durability::Buffered;
  options.max_dim = max_dim;
  return options;
}

class DbStore {
 public:
  explicit DbStore(const CreateOptions& options = buffered_create()) : path_(dir_.path("s.zbs")) {
    create_store(path_, options);
    reopen();
  }

  // Drops every state of this fixture and opens the file anew.
  void reopen() {
    state_.reset();
    store_.reset();
    engine_.reset();
    auto opened = open_store_file(path_, registry_);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return;
    engine_ = *opened;
    auto store = db::Store::from_engine(engine_, Durability::Buffered, /*existing=*/true);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    if (!store.ok()) return;
    store_ = *store;
    state_ = store_->state();
  }

  // A new Store's state over this fixture's engine: its own catalog, loaded
  // from the file.
  std::shared_ptr<const db::StoreState> another_store() const {
    auto store = db::Store::from_engine(engine_, Durability::Buffered, /*existing=*/true);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return store.ok() ? store->state() : nullptr;
  }

  const db::Store& store() const { return *store_; }

  Status commit() {
    auto done = commit_with_group_sync(*engine_);
    if (!done.ok()) return std::move(done).error();
    return ok_status();
  }

  // The embedding space rows named `name`.
  size_t embedding_spaces_named(std::string_view name) const {
    EngineReadGuard g = engine_->read().value();
    g->engine_lock.assert_held_shared();
    size_t n = 0;
    for (const EmbeddingSpaceDesc& row : embedding_space_rows(*g)) n += row.name == name ? 1 : 0;
    return n;
  }

  const db::StoreState& state() const { return *state_; }
  // Tests read and change it between the calls under test, on one thread.
  db::DbCatalog& catalog() const NO_THREAD_SAFETY_ANALYSIS { return state_->catalog->catalog; }
  SharedEngine& shared() const { return *engine_; }
  FileEngine& e() const { return engine_->engine(); }
  const std::string& path() const { return path_; }

 private:
  ScratchDir dir_;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> engine_;
  std::optional<db::Store> store_;
  std::shared_ptr<const db::StoreState> state_;
};

}  // namespace zorbet::test
