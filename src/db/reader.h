// A read handle of one Store: searches, reads by key and key listings.
//
// It shares the Store's StoreShared and holds nothing else, no lock between
// calls: each operation loads the current StoreState once at its start and
// uses what it loaded to the end, so a Reader sees every commit and follows
// the Store through a compaction. Copies share everything; any thread may
// use one.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store_reads.h"
#include "db/store_search.h"
#include "db/store_state.h"

namespace zorbet::db {

class Reader {
 public:
  explicit Reader(std::shared_ptr<StoreShared> shared) : shared_(std::move(shared)) {}

  // The state current now; valid for as long as the caller holds it.
  std::shared_ptr<const StoreState> state() const { return shared_->load(); }
  const std::shared_ptr<StoreShared>& shared() const { return shared_; }

  // One collection, or the partitions of a view (store_search.h).
  Result<std::vector<SearchHit>> search(std::string_view collection, const Search& request) const {
    return search_collection(*state(), collection, request);
  }
  Result<std::vector<SearchHit>> search_view(const View& view, const Search& request) const {
    return db::search_view(*state(), view, request);
  }

  // Reads by key (store_reads.h).
  Result<std::optional<Stored>> get(std::string_view collection, Key key) const {
    return get_record(*state(), collection, std::move(key));
  }
  Result<std::vector<std::optional<Stored>>> get_many(std::string_view collection, std::span<const Key> keys) const {
    return get_records(*state(), collection, keys);
  }
  Result<std::vector<Key>> keys(std::string_view collection) const { return committed_keys(*state(), collection); }

 private:
  std::shared_ptr<StoreShared> shared_;
};

}  // namespace zorbet::db
