#include "db/search_exec.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "db/search_fusion.h"
#include "retrieval/text/text_query.h"
#include "retrieval/vector/vector_search.h"

namespace zorbet::db {
namespace {

constexpr uint64_t kMaxDepth = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMaxDepth : out;
}

// Up to this many distinct searched collections a text hit is checked
// against each list in turn; beyond it, against its own collection's list.
constexpr size_t kWalkedLists = 4;

// Which searched collection a frame belongs to, by the committed member
// lists: the first searched collection whose list holds the frame.
class Membership {
 public:
  Membership(const FileEngine& engine, std::span<const SearchedCollection> searched) REQUIRES_SHARED(engine.engine_lock)
      : engine_(engine) {
    for (size_t i = 0; i < searched.size(); ++i) {
      auto [it, fresh] = first_of_.try_emplace(searched[i].id, i);
      if (fresh) lists_.push_back({i, &committed_members(engine, searched[i].id).frame_ids});
    }
  }

  // The index of that collection in the searched list, or none.
  std::optional<size_t> find(uint64_t frame) const {
    engine_.engine_lock.assert_held_shared();
    if (lists_.size() > kWalkedLists) {
      // A frame lies in its own collection's list or in none. A store whose
      // frame rows are read from the legacy form may fail the row read:
      // walking every list answers then.
      if (Result<FrameDesc> row = frame_full(engine_, frame); row.ok()) {
        auto it = first_of_.find(row->collection_id);
        if (it == first_of_.end()) return std::nullopt;
        const std::vector<uint64_t>& ids = committed_members(engine_, row->collection_id).frame_ids;
        if (std::binary_search(ids.begin(), ids.end(), frame)) return it->second;
        return std::nullopt;
      }
    }
    for (const auto& [index, ids] : lists_) {
      if (std::binary_search(ids->begin(), ids->end(), frame)) return index;
    }
    return std::nullopt;
  }

 private:
  const FileEngine& engine_;
  std::unordered_map<uint32_t, size_t> first_of_;
  // (searched index, committed frame ids), one per distinct collection in
  // the searched order.
  std::vector<std::pair<size_t, const std::vector<uint64_t>*>> lists_;
};

// Frames created within a Range, over the searched collections.
std::unordered_set<uint64_t> range_union(const FileEngine& engine, std::span<const SearchedCollection> searched,
                                         const Recency::Range& range) REQUIRES_SHARED(engine.engine_lock) {
  std::unordered_set<uint64_t> out;
  std::unordered_set<uint32_t> seen;
  for (const SearchedCollection& c : searched) {
    if (!seen.insert(c.id).second) continue;
    for (uint64_t frame : frames_in_time_range(engine, TimeRangeFilter{c.id, range.from, range.to})) out.insert(frame);
  }
  return out;
}

// One channel's kept hits and the searched collection each was found in.
struct ChannelRun {
  ChannelRanking ranking;
  std::vector<std::pair<uint64_t, size_t>> found_in;
};

// Runs `query_at(depth, run)`, which fills a run from one answer of the
// channel and returns how many hits the channel gave, until k hits are kept
// or the channel gives fewer than it was asked for.
template <class Query>
Result<ChannelRun> run_channel(uint64_t depth, uint64_t k, const Query& query_at) {
  for (;;) {
    ChannelRun run;
    ZORBET_ASSIGN_OR_RETURN(const uint64_t returned, query_at(depth, run));
    if (run.ranking.scores.size() >= k || returned < depth || depth == kMaxDepth) return run;
    depth = deeper_depth(depth);
  }
}

// Creation times of the fused frames, in their order: the frame table, or
// each frame's row when the table has none (a legacy frame catalog).
Result<std::vector<std::pair<uint64_t, int64_t>>> creation_times(const FileEngine& engine, const FusedScores& fused)
    REQUIRES_SHARED(engine.engine_lock) {
  std::vector<uint64_t> ids;
  ids.reserve(fused.rows().size());
  for (const auto& row : fused.rows()) ids.push_back(row.first);
  auto from_table = frame_created_at(engine, ids);
  if (from_table.ok()) return from_table;
  std::vector<std::pair<uint64_t, int64_t>> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    Result<FrameDesc> row = frame_full(engine, id);
    if (!row.ok()) return from_table.error();
    out.emplace_back(id, row->created_at);
  }
  return out;
}

}  // namespace

SearchDepths search_depths(uint64_t k, uint64_t searched, uint64_t user_collections, bool range) {
  SearchDepths d;
  d.text = searched >= user_collections ? std::max<uint64_t>(saturating_mul(4, k), 100)
                                        : std::min<uint64_t>(std::max<uint64_t>(saturating_mul(64, k), 1000), 50000);
  d.vector = range ? std::max<uint64_t>(saturating_mul(8, k), 100) : std::max<uint64_t>(saturating_mul(2, k), 50);
  return d;
}

uint64_t deeper_depth(uint64_t depth) { return saturating_mul(4, depth); }

uint64_t count_user_collections(const FileEngine& engine) {
  uint64_t n = 0;
  for (const CollectionDesc& c : collection_rows(engine)) {
    if (c.name.empty() || c.name.front() != '~') ++n;
  }
  return n;
}

Result<std::vector<SearchHit>> execute_search(const SharedEngine& shared, std::span<const SearchedCollection> searched,
                                              const SearchPlan& plan, const Search& search) {
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();

  const uint64_t k = search.top_k;
  const Recency::Range* range = search.recency ? std::get_if<Recency::Range>(&search.recency->choice) : nullptr;
  const SearchDepths depths = search_depths(k, searched.size(), count_user_collections(engine), range != nullptr);
  std::unordered_set<uint64_t> in_range;
  if (range != nullptr) in_range = range_union(engine, searched, *range);
  auto within_range = [&](uint64_t frame) { return range == nullptr || in_range.contains(frame); };

  // Each frame's collection: the first channel (text, then vectors) that
  // kept it names it.
  std::unordered_map<uint64_t, size_t> collection_of;
  auto record = [&](const ChannelRun& run) {
    for (const auto& [frame, index] : run.found_in) collection_of.try_emplace(frame, index);
  };
  std::vector<ChannelRanking> channels;
  channels.reserve(plan.vectors.size() + 1);

  if (plan.text) {
    const Membership members(engine, searched);
    auto query_at = [&](uint64_t depth, ChannelRun& run) -> Result<uint64_t> {
      engine.engine_lock.assert_held_shared();
      TextQuery query;
      query.top_k = depth;
      query.query = plan.text->query;
      query.scorer = plan.text->scorer;
      query.text_space_id = plan.text->text_space_id;
      ZORBET_ASSIGN_OR_RETURN(const std::vector<TextHit> hits, query_text(engine, query));
      run.ranking.text = true;
      for (const TextHit& hit : hits) {
        const std::optional<size_t> index = members.find(hit.ordinal);
        if (!index || !within_range(hit.ordinal)) continue;
        run.found_in.emplace_back(hit.ordinal, *index);
        run.ranking.add(hit.ordinal, hit.score);
      }
      return static_cast<uint64_t>(hits.size());
    };
    ZORBET_ASSIGN_OR_RETURN(ChannelRun run, run_channel(depths.text, k, query_at));
    record(run);
    channels.push_back(std::move(run.ranking));
  }

  if (!plan.vectors.empty()) {
    // The search state holds the vectors of the last commit, and a frame
    // tombstoned since (or, in a file written before vectors went with
    // their frames, long ago) may still have some there: no channel returns
    // a frame that get would not. The set is the text channel's, cached by
    // the engine per count of tombstoned frames.
    const ScoringExclusions tombstoned = scoring_exclusions(engine);
    const ExcludedSet* gone = tombstoned.lookup();
    std::set<uint32_t> ids;
    std::unordered_map<uint32_t, size_t> first_of;
    for (size_t i = 0; i < searched.size(); ++i) {
      ids.insert(searched[i].id);
      first_of.try_emplace(searched[i].id, i);
    }
    for (const VectorPlan& vector : plan.vectors) {
      auto query_at = [&](uint64_t depth, ChannelRun& run) -> Result<uint64_t> {
        engine.engine_lock.assert_held_shared();
        VectorQuery query;
        query.embedding_space_id = vector.embedding_space_id;
        query.query = vector.query;
        query.k = static_cast<size_t>(depth);
        query.collections = ids;
        query.rerank = vector.rerank;
        ZORBET_ASSIGN_OR_RETURN(const std::vector<VectorHit> hits, vector_search(engine, query));
        for (const VectorHit& hit : hits) {
          if (!within_range(hit.frame_id)) continue;
          if (gone != nullptr && gone->contains(hit.frame_id)) continue;
          if (auto it = first_of.find(hit.collection_id); it != first_of.end()) {
            run.found_in.emplace_back(hit.frame_id, it->second);
          }
          run.ranking.add(hit.frame_id, -hit.distance);
        }
        return static_cast<uint64_t>(hits.size());
      };
      ZORBET_ASSIGN_OR_RETURN(ChannelRun run, run_channel(depths.vector, k, query_at));
      record(run);
      channels.push_back(std::move(run.ranking));
    }
  }

  const auto* rrf = std::get_if<Fusion::Rrf>(&search.fusion.choice);
  const Recency::RrfChannel* recency_channel =
      search.recency ? std::get_if<Recency::RrfChannel>(&search.recency->choice) : nullptr;
  if (recency_channel != nullptr && rrf == nullptr) {
    return Error::unsupported("Recency::RrfChannel requires Fusion::Rrf");
  }

  FusedScores fused = fuse(channels, search.fusion);
  if (recency_channel != nullptr) {
    ZORBET_ASSIGN_OR_RETURN(const auto created, creation_times(engine, fused));
    add_recency_channel(fused, created, static_cast<float>(rrf->k), recency_channel->weight);
  } else if (const Recency::HalfLife* half_life =
                 search.recency ? std::get_if<Recency::HalfLife>(&search.recency->choice) : nullptr) {
    int64_t now = 0;
    if (search.now) {
      now = *search.now;
    } else if (Result<int64_t> clock = now_unix_secs(); clock.ok()) {
      now = *clock;
    }
    ZORBET_ASSIGN_OR_RETURN(const auto created, creation_times(engine, fused));
    for (size_t i = 0; i < created.size(); ++i) {
      fused.rows()[i].second *= half_life_factor(half_life->days, now, created[i].second);
    }
  }

  std::vector<std::pair<uint64_t, float>>& rows = fused.rows();
  sort_by_score(rows);
  std::vector<SearchHit> hits;
  for (const auto& [frame, score] : rows) {
    if (hits.size() >= k) break;
    ZORBET_ASSIGN_OR_RETURN(const std::optional<Bytes> metadata, read_metadata_ref(engine, frame));
    if (!metadata) continue;
    std::optional<Key> key = Key::decode(*metadata);
    if (!key) continue;
    auto named = collection_of.find(frame);
    const size_t index = named == collection_of.end() ? 0 : named->second;
    hits.push_back(SearchHit{*std::move(key), searched[index].name, score});
  }
  return hits;
}

}  // namespace zorbet::db
