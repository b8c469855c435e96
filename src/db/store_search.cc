/*
 * Runs searches over one collection or a view for a Store. Both entry points build a SearchPlan
 * under the schema mutex inside a lambda. planned_with_file_calibrations runs that lambda once
 * more, after adopting calibrations, when the first attempt reports NotCalibrated, so the lambda
 * must give the same result when called twice. The mutex is released before execute_search, which
 * works on the engine alone.
 */
#include "db/store_search.h"

#include <string>

#include "base/mutex.h"
#include "db/vector_space_calibration.h"

namespace zorbet::db {
namespace {

// `plan` once more after a NotCalibrated refusal, when another Store's
// commit calibrated the space since: a space's calibration is the file's.
template <class Plan>
Result<SearchPlan> planned_with_file_calibrations(const StoreState& state, Plan plan) {
  // Success or any error other than NotCalibrated is returned as it is, so at most two plans are
  // made.
  Result<SearchPlan> first = plan();
  if (first.ok() || first.error().kind() != ErrorKind::NotCalibrated) return first;
  // A failure to adopt replaces the planning error.
  ZORBET_TRY(adopt_calibrated_spaces(*state.engine, *state.catalog));
  return plan();
}

}  // namespace

Result<std::vector<SearchHit>> search_collection(const StoreState& state, std::string_view collection,
                                                 const Search& search) {
  ZORBET_TRY(state.engine->check_owner());
  // A top_k of 0 returns no hits before any lock is taken or any plan is made.
  if (search.top_k == 0) return std::vector<SearchHit>();
  // Filled inside the lambda and read after it; a retry overwrites it.
  SearchedCollection searched;
  Result<SearchPlan> plan = planned_with_file_calibrations(state, [&]() -> Result<SearchPlan> {
    MutexLock lock(state.catalog->mutex);
    auto found = state.catalog->catalog.collections.find(collection);
    if (found == state.catalog->catalog.collections.end()) {
      return Error::format("search: unknown collection '" + std::string(collection) + "'");
    }
    // A collection the catalog lists but without fields, because it was not declared in this
    // process, cannot be searched.
    if (!found->second.fields) {
      return Error::format("search: collection '" + std::string(collection) +
                           "' has no schema in this process; call collection(name, schema)");
    }
    searched = SearchedCollection{found->second.id, found->first};
    return resolve_search_channels(state.catalog->catalog, *found->second.fields, collection, search);
  });
  if (!plan.ok()) return plan.error();
  return execute_search(*state.engine, std::span<const SearchedCollection>(&searched, 1), *plan, search);
}

Result<std::vector<SearchHit>> search_view(const StoreState& state, const View& view, const Search& search) {
  ZORBET_TRY(state.engine->check_owner());
  if (search.top_k == 0) return std::vector<SearchHit>();
  std::vector<SearchedCollection> searched;
  Result<SearchPlan> plan = planned_with_file_calibrations(state, [&]() -> Result<SearchPlan> {
    // Cleared because a retry runs the lambda again and would otherwise add each collection twice.
    searched.clear();
    MutexLock lock(state.catalog->mutex);
    for (const std::string& name : view.collections) {
      auto found = state.catalog->catalog.collections.find(name);
      // Names in the view that the catalog does not know are skipped, not refused.
      if (found != state.catalog->catalog.collections.end())
        searched.push_back(SearchedCollection{found->second.id, name});
    }
    // Channels resolve against the view's own fields, reported as "view" in errors, even when none
    // of its collections is known.
    return resolve_search_channels(state.catalog->catalog, view.fields, "view", search);
  });
  if (!plan.ok()) return plan.error();
  // With no known collection, no hits are returned; a planning error still comes first because it
  // is checked above.
  if (searched.empty()) return std::vector<SearchHit>();
  return execute_search(*state.engine, searched, *plan, search);
}

}  // namespace zorbet::db
