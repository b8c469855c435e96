// Searches over a Store's state: one collection, or the partition
// collections of a view fused as one search. The Reader's search and
// search_view.
//
// A top_k of 0 returns no hits before anything else is looked at. Otherwise
// the collection (or each view name) is looked up and the channels planned
// under the schema mutex, which is released before execute_search takes the
// engine lock. Errors, besides planning's (search_plan.h) and execution's
// (search_exec.h):
//   search_collection: Format "search: unknown collection '{}'", "search:
//     collection '{}' has no schema in this process; call collection(name,
//     schema)";
//   search_view: none of its own. Names the catalog does not hold are passed
//     over, repeats are searched as given, a planning error is returned even
//     when no name was found, and no name found gives no hits.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/search.h"
#include "db/search_exec.h"
#include "db/store_state.h"
#include "db/view.h"

namespace zorbet::db {

Result<std::vector<SearchHit>> search_collection(const StoreState& state, std::string_view collection,
                                                 const Search& search);

Result<std::vector<SearchHit>> search_view(const StoreState& state, const View& view, const Search& search);

}  // namespace zorbet::db
