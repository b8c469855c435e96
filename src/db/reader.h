// A read handle of one Store: searches, reads by key and key listings.
//
// It shares the Store's StoreShared and holds nothing else, no lock between
// calls: each operation loads the current StoreState once at its start and
// uses what it loaded to the end, so a Reader sees every commit and follows
// the Store through a compaction. Copies share everything; any thread may
// use one.
#pragma once

#include <memory>
#include <utility>

#include "db/store_state.h"

namespace zorbet::db {

class Reader {
 public:
  explicit Reader(std::shared_ptr<StoreShared> shared) : shared_(std::move(shared)) {}

  // The state current now; valid for as long as the caller holds it.
  std::shared_ptr<const StoreState> state() const { return shared_->load(); }
  const std::shared_ptr<StoreShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<StoreShared> shared_;
};

}  // namespace zorbet::db
