// The partitioned handle's views and soft forgetting (partitioned.h), and
// Store::partitioned.
#include "db/partitioned.h"

#include <limits>
#include <unordered_set>

#include "base/clock.h"
#include "db/collection_declaration.h"
#include "db/file_key_map.h"
#include "db/owned_writer.h"
#include "db/schema_doc.h"
#include "db/schema_redeclaration.h"
#include "db/store.h"

namespace zorbet::db {
namespace {

// now - days * 86400, saturating at the int64 minimum.
int64_t window_start(int64_t now, uint32_t days) {
  // Example: now 1000000 and days 1 give 1000000 - 86400 = 913600. days is at most 2^32 - 1, so
  // the product always fits in int64 and only the subtraction can overflow, for a now near the
  // int64 minimum.
  int64_t from = 0;
  if (__builtin_sub_overflow(now, int64_t{days} * kSecondsPerDay, &from)) return std::numeric_limits<int64_t>::min();
  return from;
}

// A refusal of a member that was tombstoned since the last commit (a delete,
// a replacement, another Store's forgetting): the member is gone already.
bool already_tombstoned(const Error& e) {
  // Only Format errors whose message begins with one of these two texts count; any other kind or
  // text stays a real refusal for forget_before.
  if (e.kind() != ErrorKind::Format) return false;
  const std::string& m = e.message();
  return m.starts_with("unknown active frame id: ") || m.starts_with("delete_vector: unknown active vector_id ");
}

// A partition chosen by forget_before, copied out of the catalog so the schema mutex can be
// released before the engine write lock is taken.
struct Selected {
  std::string name;
  uint32_t id = 0;
};

}  // namespace

// Any error from now_unix_secs gives 0 instead of a failure, so view() never fails on the clock.
int64_t clock_secs_or_zero() {
  Result<int64_t> now = now_unix_secs();
  return now.ok() ? *now : 0;
}

std::string Partitioned::partition_for(const Record& record, int64_t t) const {
  // Custom dereferences partitioner_, which Store::partitioned refuses to leave empty for that
  // period; ByDay and ByMonth ignore the record and use t alone.
  std::string suffix = period_ == PartitionPeriod::Custom ? (*partitioner_)(record) : time_suffix(period_, t);
  return base_ + ":" + suffix;
}

std::vector<std::pair<std::string, uint32_t>> Partitioned::list_partitions(const DbCatalog& catalog) const {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [name, entry] : catalog.collections) {
    // The ':' test keeps base "log" from listing "logs:a" while it lists "log:a"; the size test
    // makes the index valid, and a bare "log:" with an empty suffix is still listed.
    if (name.size() > base_.size() && name.starts_with(base_) && name[base_.size()] == ':') {
      out.emplace_back(name, entry.id);
    }
  }
  return out;
}

View Partitioned::view_as_of(const ViewSpec& spec, int64_t now) const {
  View view;
  view.fields = fields_;
  const std::shared_ptr<const StoreState> state = shared_->load();
  LockedCatalog& locked = *state->catalog;
  MutexLock lock(locked.mutex);
  // A Partitions spec uses neither the clock nor the period bounds: catalog membership is its only
  // filter.
  if (const auto* partitions = std::get_if<ViewSpec::Partitions>(&spec.spec)) {
    for (const std::string& suffix : partitions->suffixes) {
      std::string name = base_ + ":" + suffix;
      if (locked.catalog.collections.contains(name)) view.collections.push_back(std::move(name));
    }
    return view;
  }
  int64_t from = 0;
  int64_t to = 0;
  if (const auto* last = std::get_if<ViewSpec::LastDays>(&spec.spec)) {
    from = window_start(now, last->days);
    to = now;
  } else {
    // After Partitions and LastDays, Range is the remaining alternative.
    const auto& range = std::get<ViewSpec::Range>(spec.spec);
    from = range.from;
    to = range.to;
  }
  for (auto& [name, id] : list_partitions(locked.catalog)) {
    const std::optional<PeriodBounds> bounds = period_bounds(name);
    // Example: a partition with start 86400 and end 172800 is kept for from 100000 and to 100000,
    // and also for to 86400 since start <= to, but dropped for from 172800, since from < end
    // fails.
    if (bounds && from < bounds->end && bounds->start <= to) view.collections.push_back(std::move(name));
  }
  return view;
}

View Partitioned::view(const ViewSpec& spec) const { return view_as_of(spec, clock_secs_or_zero()); }

// Unlike the time views, this keeps names whose bounds do not parse.
View Partitioned::all() const {
  View view;
  view.fields = fields_;
  const std::shared_ptr<const StoreState> state = shared_->load();
  MutexLock lock(state->catalog->mutex);
  for (auto& [name, id] : list_partitions(state->catalog->catalog)) view.collections.push_back(std::move(name));
  return view;
}

Result<uint64_t> Partitioned::forget_before(int64_t cutoff) const {
  return forget_before(cutoff, [] { return ok_status(); });
}

Result<uint64_t> Partitioned::forget_before(int64_t cutoff, const StopCheck& stop) const {
  if (period_ == PartitionPeriod::Custom) {
    return Error::unsupported("forget_before requires a time partition (ByDay/ByMonth)");
  }
  // The slot is taken before the state is loaded, so the state used is the one current after any
  // wait for the writer.
  ZORBET_ASSIGN_OR_RETURN(StoreWriterLease lease, StoreWriterLease::take(slot_, "forget_before", stop));
  const std::shared_ptr<const StoreState> state = shared_->load();
  // writer holds the lease for the rest of the call and makes the final commit.
  OwnedWriter writer(*state, std::move(lease));

  std::vector<Selected> selected;
  {
    MutexLock lock(state->catalog->mutex);
    for (auto& [name, id] : list_partitions(state->catalog->catalog)) {
      const std::optional<PeriodBounds> bounds = period_bounds(name);
      // Example, ByDay: cutoff 172800 selects a day ending at 172800 but not one ending at 172801,
      // so a period containing the cutoff is never selected.
      if (bounds && bounds->end <= cutoff) selected.push_back(Selected{std::move(name), id});
    }
  }
  if (selected.empty()) return uint64_t{0};

  // Looked up before the engine lock is taken; a null result is reported as a bug, not treated as
  // an empty map.
  std::shared_ptr<FileKeyMap> file_keys = FileKeyMap::of(*state->engine, *state->keys);
  if (!file_keys) return Error::bug("forget_before: the file's attachment slot holds something else");

  uint64_t count = 0;
  {
    ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, state->engine->write());
    FileEngine& engine = *guard;
    engine.engine_lock.assert_held();
    for (const Selected& partition : selected) {
      // A copy: the tombstones below leave the committed lists alone, but
      // nothing here should rest on that.
      const CollectionFilter members = committed_members(engine, partition.id);
      std::unordered_set<uint64_t> tombstoned;
      Status failed = ok_status();
      // Vectors go first; a refusal there skips this partition's frames entirely, so none of its
      // frames is counted or loses its key.
      for (uint64_t vector : members.vector_ids) {
        Status gone = delete_vector(engine, vector);
        if (!gone.ok() && !already_tombstoned(gone.error())) {
          failed = std::move(gone);
          break;
        }
      }
      if (failed.ok()) {
        for (uint64_t frame : members.frame_ids) {
          Status gone = delete_frame(engine, frame);
          // Only frames this call tombstoned are counted and have their keys erased; frames
          // already gone are passed over without either.
          if (gone.ok()) {
            tombstoned.insert(frame);
            ++count;
          } else if (!already_tombstoned(gone.error())) {
            failed = std::move(gone);
            break;
          }
        }
      }
      // The keys of the frames tombstoned so far go even when a refusal
      // ends the call: they would name frames that are gone.
      if (!tombstoned.empty()) {
        {
          // The Store's key index has its own mutex, taken here inside the engine lock; a
          // collection the index has no keys for is skipped.
          MutexLock lock(state->keys->mutex);
          auto keys = state->keys->index.by_collection.find(partition.id);
          if (keys != state->keys->index.by_collection.end()) erase_keys_of_frames(keys->second, tombstoned);
        }
        file_keys->erase_frames(partition.id, tombstoned);
      }
      // A failure returns here, after this partition's keys are erased, without reaching the
      // commit below, and no later partition is visited.
      ZORBET_TRY(failed);
    }
  }
  // Reached only when every selected partition went through; count sums the frames tombstoned
  // across all of them.
  ZORBET_TRY(writer.commit());
  return count;
}

Result<Partitioned> Store::partitioned(std::string_view base, const Schema& schema, PartitionPeriod period,
                                       Partitioner partitioner) const {
  ZORBET_TRY(check_user_name("partitioned: collection", base));
  // Checked before any lock or state load, so a Custom handle is never made without a partitioner.
  if (period == PartitionPeriod::Custom && !partitioner) {
    return Error::format("partitioned: a Custom period needs a partitioner");
  }
  const std::shared_ptr<const StoreState> state = shared_->load();
  std::vector<FieldBinding> fields;
  {
    MutexLock lock(state->catalog->mutex);
    DbCatalog& catalog = state->catalog->catalog;
    // Checked before anything is bound, as a collection's re-declaration is.
    ZORBET_ASSIGN_OR_RETURN(const SchemaDoc declared, schema_to_docs(base, schema.fields()));
    std::vector<HeldPartition> held;
    for (const auto& [name, entry] : catalog.collections) {
      // The same ':' prefix test as list_partitions, applied to the base being declared.
      if (name.size() > base.size() && name.starts_with(base) && name[base.size()] == ':') {
        // A partition without a document passes a null fields pointer; the pointers point into the
        // catalog and are used only inside this locked block.
        held.push_back(HeldPartition{name, entry.doc ? &entry.doc->fields : nullptr});
      }
    }
    ZORBET_TRY(check_partitioned_redeclaration(base, period, held, declared.fields));
    // Binding happens only after the redeclaration check passes, under the same lock; these
    // bindings are what put_into later gives each partition it declares.
    ZORBET_ASSIGN_OR_RETURN(fields, bind_schema(catalog, *state->engine, base, schema.fields()));
  }
  return Partitioned(period, std::string(base), schema, std::move(fields), std::move(partitioner), shared_,
                     writer_slot_);
}

}  // namespace zorbet::db
