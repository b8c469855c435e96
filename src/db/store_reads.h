// Reads by key over a Store's state: one key, a list of keys, and every
// committed key of a collection. The Reader's get, get_many and keys.
//
// Each call checks the collection under the schema mutex
// (resolve_collection's errors) and releases it. get and get_many then take
// the engine lock shared and, inside it, the key-index mutex for the
// lookups alone; the records are read under the same engine lock. A put
// changes the key index inside the engine's write lock, so a read sees a key
// either before or after a put or delete of it, never the new entry's frame
// half replaced. get_many reads every key under one engine lock and answers
// all or nothing: the first record that fails fails the call. keys takes
// only the key-index mutex: it lists the committed entries' keys (in no
// defined order), leaving out any that does not decode.
//
// What a read sees, for one Store: the latest put of a key through this
// Store, committed or not (a staged vector of a calibrated space fails the
// read with read_vector's "not yet committed"); nothing for a deleted key;
// nothing written through another Store until this one rebuilds its index.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/key.h"
#include "db/read_record.h"
#include "db/store_state.h"

namespace zorbet::db {

Result<std::optional<Stored>> get_record(const StoreState& state, std::string_view collection, Key key);

// One answer per key, in the keys' order; an empty list gives an empty list
// after the collection check.
Result<std::vector<std::optional<Stored>>> get_records(const StoreState& state, std::string_view collection,
                                                       std::span<const Key> keys);

Result<std::vector<Key>> committed_keys(const StoreState& state, std::string_view collection);

}  // namespace zorbet::db
