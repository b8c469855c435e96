/*
 * Gives the Python `Search` class its chaining methods and lowers a search into the engine's
 * `db::Search`. Each method runs under an exclusive hold, parses and checks what it can at call
 * time, writes into `SearchState`, and returns a new reference to the search itself.
 * `search_to_engine` copies every part of the state into a request and reuses whatever room that
 * request already has. `LoweredSearch` lowers into the calling thread's reusable request, or into
 * one of its own when that request is already lent out. On destruction it frees the thread's
 * request again, and empties it first if it grew past 64 KiB. The thread's request is freed when
 * the thread ends.
 */
#include "search_builder.h"

#include <memory>
#include <span>
#include <utility>

#include "method.h"
#include "ndarray.h"

namespace zorbet::py {

namespace {

using SearchObject = Instance<SearchState>;

// `Py_NewRef` adds a reference, so the caller gets a new reference to self, as a Python method's
// return value must be.
PyObject* self_ref(SearchObject& self) { return Py_NewRef(reinterpret_cast<PyObject*>(&self)); }

// The channel in `slot` given `field` and `query`; a channel it held before
// lends its strings' room, so a search reused for many queries allocates
// nothing here. Throws std::bad_alloc with `slot` unchanged.
TextChannelState& replace_text(std::optional<TextChannelState>& slot, std::string_view field, std::string_view query) {
  // A first call builds the channel from fresh strings; later calls overwrite the strings already
  // there.
  if (!slot) return slot.emplace(TextChannelState{std::string(field), std::string(query)});
  // Room first, so that a failure changes neither string.
  slot->field.reserve(field.size());
  slot->query.reserve(query.size());
  // After the two reserves the capacity suffices, so neither `assign` allocates or throws.
  slot->field.assign(field);
  slot->query.assign(query);
  return *slot;
}

// `scorer` defaults to "bm25"; the other options default to None.
constexpr Signature<Str, Str, Str, Optional<F64>, Optional<F64>, Optional<Str>> kText{
    "text",
    {{{"field"}, {"query"}, {"scorer", "\"bm25\""}, {"k1", "None"}, {"b", "None"}, {"tf_mode", "None"}}},
    SelfHold::Exclusive,
    "Set the search's one text channel (a second call replaces it).\n"
    "\n"
    "The channel searches the last commit's text index of the field's space.\n"
    "\n"
    "Args:\n"
    "    field: the collection's text field.\n"
    "    query: the query text, analysed as the field's texts are.\n"
    "    scorer: \"bm25\", \"tfidf_cosine\", \"tfidf_cosine_approx\", \"count_cosine\",\n"
    "        \"count_cosine_approx\", \"dice\", \"overlap\" or \"containment\".\n"
    "    k1, b: BM25's parameters; None gives 1.2 and 0.75.\n"
    "    tf_mode: \"log\" (None) or \"raw\", for the two tfidf scorers only.\n"
    "\n"
    "Returns:\n"
    "    The search itself.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: an unknown scorer, or an unknown tf_mode with a tfidf scorer."};
// Every parse happens before the channel is touched, so a rejected call leaves the previous text
// channel in place. `k1` and `b` are stored whatever the scorer. For example, `scorer="dice",
// tf_mode="bogus"` raises nothing: the mode is never parsed and stays `Log`.
Result<PyObject*> text(SearchObject& self, std::string_view field, std::string_view query, std::string_view scorer,
                       std::optional<double> k1, std::optional<double> b, std::optional<std::string_view> tf_mode) {
  ZORBET_ASSIGN_OR_RETURN(const ScorerName parsed_scorer, parse_scorer(scorer));
  // Also the mode when `tf_mode` is None.
  TfMode parsed_tf_mode = TfMode::Log;
  // Only the TF-IDF scorers weigh term frequencies: for the others the mode
  // is not even parsed.
  if (parsed_scorer == ScorerName::TfidfCosine || parsed_scorer == ScorerName::TfidfCosineApprox) {
    if (tf_mode) {
      ZORBET_ASSIGN_OR_RETURN(parsed_tf_mode, parse_tf_mode(*tf_mode));
    }
  }
  // If this throws, it throws before the scorer fields below are written, so the channel is
  // unchanged as a whole.
  TextChannelState& channel = replace_text(self.state.text, field, query);
  channel.scorer = parsed_scorer;
  channel.tf_mode = parsed_tf_mode;
  // A Python float is narrowed to f32 by `saturate_to_f32`; None gives BM25's 1.2 here and 0.75
  // for `b`.
  channel.k1 = k1 ? saturate_to_f32(*k1) : 1.2f;
  channel.b = b ? saturate_to_f32(*b) : 0.75f;
  return self_ref(self);
}

constexpr Signature<Str, F32Vector, Str> kVector{"vector",
                                                 {{{"field"}, {"query"}, {"rerank", "\"accurate\""}}},
                                                 SelfHold::Exclusive,
                                                 "\"accurate\" is the engine's default rerank.\n"
                                                 "\n"
                                                 "Add a vector channel: the nearest vectors of the field's space to\n"
                                                 "`query` by the space's metric. Several channels may be added.\n"
                                                 "\n"
                                                 "Args:\n"
                                                 "    field: the collection's vector field.\n"
                                                 "    query: a 1-D C-contiguous float32 NumPy array of the field's\n"
                                                 "        dimension (checked when the search runs); copied.\n"
                                                 "    rerank: \"accurate\" or \"fast\".\n"
                                                 "\n"
                                                 "Returns:\n"
                                                 "    The search itself.\n"
                                                 "\n"
                                                 "Raises:\n"
                                                 "    TypeError: not a 1-D float32 array.\n"
                                                 "    ValidationError: an unknown rerank; \"query vector must be a\n"
                                                 "        C-contiguous float32 array\"."};
// Rerank and layout are checked before anything is appended, and the dimension is not checked
// here. The entry's tag is the `Rerank` as a byte, which `search_to_engine` casts back. The
// payload is the query copied by `copy_f32_rows`: a 768-float query takes 3072 bytes. Because it
// is a copy, later changes to the NumPy array do not reach the search.
Result<PyObject*> vector(SearchObject& self, std::string_view field, F32Array query, std::string_view rerank) {
  ZORBET_ASSIGN_OR_RETURN(Rerank parsed, parse_rerank(rerank));
  ZORBET_TRY(check_f32_layout(query, "query vector must be a C-contiguous float32 array"));
  self.state.vectors.append(static_cast<uint8_t>(parsed), field, query.size() * sizeof(float),
                            [&](char* out) { copy_f32_rows(query, reinterpret_cast<float*>(out)); });
  return self_ref(self);
}

constexpr Signature<Optional<U32>> kFuseRrf{"fuse_rrf",
                                            {{{"k", "None"}}},
                                            SelfHold::Exclusive,
                                            "`k=None` resolves to the core default (`Fusion::default()` = RRF 60).\n"
                                            "\n"
                                            "Fuse the channels by reciprocal rank, the default: each channel adds\n"
                                            "1 / (k + rank) to a hit's score, rank counting from 1, so a single\n"
                                            "channel's scores are 1 / (k + rank).\n"
                                            "\n"
                                            "Args:\n"
                                            "    k: an int from 0 to 2**32 - 1, or None for 60.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The search itself."};
// None takes `k` from a default-constructed `db::Fusion::Rrf`, so the default lives in the
// database layer. This replaces any fusion set before, weighted or not.
Result<PyObject*> fuse_rrf(SearchObject& self, std::optional<uint32_t> k) {
  self.state.fusion.choice = db::Fusion::Rrf{k.value_or(db::Fusion::Rrf{}.k)};
  return self_ref(self);
}

constexpr Signature<F32, F32> kFuseWeighted{
    "fuse_weighted",
    {{{"text"}, {"vector"}}},
    SelfHold::Exclusive,
    "Fuse the channels by weighted scores: each channel's scores are min-max normalised\n"
    "to 0..1 over its candidates (0.5 when they all score alike) and multiplied by its\n"
    "weight; a hit's score is the sum over the channels.\n"
    "\n"
    "Args:\n"
    "    text: the text channel's weight.\n"
    "    vector: every vector channel's weight.\n"
    "\n"
    "Returns:\n"
    "    The search itself.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: when the search runs, for a NaN or infinite weight (\"search:\n"
    "        fusion weight 'text' must be finite, got NaN\")."};
// The weights are stored as given, with no check here, and replace any earlier fusion.
Result<PyObject*> fuse_weighted(SearchObject& self, float text, float vector) {
  self.state.fusion.choice = db::Fusion::Weighted{text, vector};
  return self_ref(self);
}

constexpr Signature<I64, I64> kRecencyRange{
    "recency_range",
    {{{"from"}, {"to"}}},
    SelfHold::Exclusive,
    "Keep only hits created from `from` to `to`, both included (replaces any recency).\n"
    "\n"
    "Args:\n"
    "    from: Unix seconds (a keyword Python cannot spell: pass it by position).\n"
    "    to: Unix seconds.\n"
    "\n"
    "Returns:\n"
    "    The search itself."};
// Stored as given: `from` greater than `to` is not rejected here. Every recency method writes the
// same optional, so only the last call's recency counts.
Result<PyObject*> recency_range(SearchObject& self, int64_t from, int64_t to) {
  self.state.recency = db::Recency{db::Recency::Range{from, to}};
  return self_ref(self);
}

constexpr Signature<F64> kRecencyHalfLife{
    "recency_half_life",
    {{{"days"}}},
    SelfHold::Exclusive,
    "Multiply each fused score by 2 ** (-age / half-life), age counted from the record's\n"
    "creation time to `now` (replaces any recency).\n"
    "\n"
    "Args:\n"
    "    days: the half-life in days; 0 (or less than a second) counts as one second.\n"
    "\n"
    "Returns:\n"
    "    The search itself.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: when the search runs, for a NaN, infinite or negative `days`\n"
    "        (\"search: recency half-life 'days' must be finite and >= 0, got -1\")."};
// `days` is stored unchecked, replacing any earlier recency.
Result<PyObject*> recency_half_life(SearchObject& self, double days) {
  self.state.recency = db::Recency{db::Recency::HalfLife{days}};
  return self_ref(self);
}

constexpr Signature<F64, F32> kRecencyRrfChannel{
    "recency_rrf_channel",
    {{{"half_life_days"}, {"weight"}}},
    SelfHold::Exclusive,
    "Add a recency channel to reciprocal-rank fusion: the hits ranked newest first add\n"
    "weight / (k + rank) (replaces any recency). Needs `fuse_rrf` fusion.\n"
    "\n"
    "Args:\n"
    "    half_life_days: a float, kept with the search; the channel ranks by creation\n"
    "        time alone.\n"
    "    weight: the channel's weight.\n"
    "\n"
    "Returns:\n"
    "    The search itself.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: when the search runs, for a NaN, infinite or negative\n"
    "        `half_life_days`, or a NaN or infinite `weight`."};
// Both values are stored unchecked, replacing any earlier recency.
Result<PyObject*> recency_rrf_channel(SearchObject& self, double half_life_days, float weight) {
  self.state.recency = db::Recency{db::Recency::RrfChannel{half_life_days, weight}};
  return self_ref(self);
}

constexpr Signature<U64> kTopK{"top_k",
                               {{{"k"}}},
                               SelfHold::Exclusive,
                               "Set how many hits the search returns at most (default 10).\n"
                               "\n"
                               "Args:\n"
                               "    k: an int from 0 to 2**64 - 1.\n"
                               "\n"
                               "Returns:\n"
                               "    The search itself."};
// Any value is stored, 0 included.
Result<PyObject*> top_k(SearchObject& self, uint64_t k) {
  self.state.top_k = k;
  return self_ref(self);
}

constexpr Signature<I64> kNow{"now",
                              {{{"unix_secs"}}},
                              SelfHold::Exclusive,
                              "Set the time recency counts ages from; without it, the clock at the search.\n"
                              "\n"
                              "Args:\n"
                              "    unix_secs: seconds since the Unix epoch.\n"
                              "\n"
                              "Returns:\n"
                              "    The search itself."};
// Without a call, `now` stays empty and is lowered empty.
Result<PyObject*> now(SearchObject& self, int64_t unix_secs) {
  self.state.now = unix_secs;
  return self_ref(self);
}

// The all-null entry ends the table and must stay last.
PyMethodDef search_methods[] = {
    method_def<kText, text>(),
    method_def<kVector, vector>(),
    method_def<kFuseRrf, fuse_rrf>(),
    method_def<kFuseWeighted, fuse_weighted>(),
    method_def<kRecencyRange, recency_range>(),
    method_def<kRecencyHalfLife, recency_half_life>(),
    method_def<kRecencyRrfChannel, recency_rrf_channel>(),
    method_def<kTopK, top_k>(),
    method_def<kNow, now>(),
    {nullptr, nullptr, 0, nullptr},
};

// Builds the engine's scorer variant from the stored channel. Only BM25 receives `k1` and `b`, and
// only the two TF-IDF scorers receive `tf_mode`. Each `ScorerName` enumerator has its own case.
db::TextScorer scorer_of(const TextChannelState& channel) {
  db::TextScorer scorer;
  switch (channel.scorer) {
    case ScorerName::Bm25: scorer.choice = db::TextScorer::Bm25{channel.k1, channel.b}; break;
    case ScorerName::TfidfCosine: scorer.choice = db::TextScorer::TfidfCosine{channel.tf_mode}; break;
    case ScorerName::CountCosine: scorer.choice = db::TextScorer::CountCosine{}; break;
    case ScorerName::TfidfCosineApprox: scorer.choice = db::TextScorer::TfidfCosineApprox{channel.tf_mode}; break;
    case ScorerName::CountCosineApprox: scorer.choice = db::TextScorer::CountCosineApprox{}; break;
    case ScorerName::Dice: scorer.choice = db::TextScorer::Dice{}; break;
    case ScorerName::Overlap: scorer.choice = db::TextScorer::Overlap{}; break;
    case ScorerName::Containment: scorer.choice = db::TextScorer::Containment{}; break;
  }
  return scorer;
}

}  // namespace

// The first call builds the type and caches it in `cache`.
PyTypeObject* search_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<SearchState>("builtins.Search",
                                    "Search()\n--\n\n"
                                    "A search request: at most one text channel, any number of vector\n"
                                    "channels, their fusion (reciprocal rank with k = 60 by default), recency\n"
                                    "and top_k (default 10). Each method changes the search and returns it, so\n"
                                    "calls chain; a search can be run many times.",
                                    true, search_methods);
  return native_class(cache, kDef);
}

// Every field of `request` is overwritten, so a reused request carries nothing over from the
// search lowered before. Strings and float vectors are filled with `assign`, which keeps their
// earlier capacity.
void search_to_engine(const Borrowed<SearchState>& search, db::Search& request) {
  const SearchState& state = search->state;
  request.top_k = state.top_k;
  request.fusion = state.fusion;
  request.recency = state.recency;
  request.now = state.now;
  if (state.text) {
    // An existing text channel is reused in place so its strings keep their room; one is created
    // only when absent.
    db::TextChannel& channel = request.text_channel ? *request.text_channel : request.text_channel.emplace();
    channel.field.assign(state.text->field);
    channel.query.assign(state.text->query);
    channel.scorer = scorer_of(*state.text);
  } else {
    // Without this, a reused request would keep the text channel of an earlier search.
    request.text_channel.reset();
  }
  // Sized to the entry count before the loop, so the iterator walks exactly one channel per entry.
  // If an earlier lowering held 3 channels and this one holds 2, the third channel is destroyed
  // and the first two keep their room.
  request.vector_channels.resize(state.vectors.count());
  auto channel = request.vector_channels.begin();
  for (const EntryLog::Entry entry : state.vectors) {
    // A view of the entry's payload. It is copied into the channel just below, so the request does
    // not point into the `SearchState`.
    const std::span<const float> query = entry.floats();
    channel->field.assign(entry.field);
    channel->query.assign(query.begin(), query.end());
    // The tag was written from a `Rerank` by `vector`, so casting it back gives that same choice.
    channel->rerank = static_cast<Rerank>(entry.tag);
    ++channel;
  }
}

// A fresh request with no earlier room, filled by the overload above.
db::Search search_to_engine(const Borrowed<SearchState>& search) {
  db::Search request;
  search_to_engine(search, request);
  return request;
}

// A thread's reusable request.
struct ThreadSearchRequest {
  // Kept between searches so its strings and vectors keep their room.
  db::Search request;
  // True while a `LoweredSearch` has this request lent out.
  bool in_use = false;
};

namespace {

// The thread's request, made by its first search. A constant-initialised
// pointer: reading it costs one thread-local look-up, with no first-use
// check.
thread_local constinit ThreadSearchRequest* thread_request = nullptr;

// Where a thread's pointer points once the thread's end freed its request:
// never free, so a lowering then gets a request of its own. Never written.
ThreadSearchRequest ended_thread_request{{}, true};

// Frees the thread's request when the thread ends.
struct ThreadRequestOwner {
  // Owns the request; as a `thread_local`, it is destroyed at thread exit.
  std::unique_ptr<ThreadSearchRequest> request;
  ~ThreadRequestOwner() {
    // The pointer is redirected before the member `unique_ptr` frees the request. After that, any
    // lowering on this thread finds `in_use` set and uses its own request instead of the freed
    // one. Without this, a null pointer would lead `this_threads_request` to allocate again into
    // an owner already destroyed.
    if (request) thread_request = &ended_thread_request;
  }
};

// Its first use in `this_threads_request` constructs it and registers its destructor for the
// thread's end.
thread_local ThreadRequestOwner thread_request_owner;

// Only a thread's first call allocates; later calls just read the pointer.
ThreadSearchRequest& this_threads_request() {
  ThreadSearchRequest* mine = thread_request;
  if (mine == nullptr) [[unlikely]] {
    thread_request_owner.request = std::make_unique<ThreadSearchRequest>();
    // The owner keeps the allocation, and the plain pointer gives later look-ups their fast path.
    mine = thread_request = thread_request_owner.request.get();
  }
  return *mine;
}

// A thread's request keeps at most this much room between searches: a
// thread that once searched with a very long query does not hold its copy
// for good.
constexpr size_t kKeptRequestBytes = size_t{64} << 10;

// Counts the room the request holds: channel capacity times element size, plus the capacity of
// each string and float vector. For example, four vector channels with 4096-float queries hold 4 ×
// 16384 = 65536 bytes in queries alone. Together with the channel array, that exceeds
// `kKeptRequestBytes`.
size_t room_of(const db::Search& request) {
  size_t bytes = request.vector_channels.capacity() * sizeof(db::VectorChannel);
  if (request.text_channel) bytes += request.text_channel->field.capacity() + request.text_channel->query.capacity();
  for (const db::VectorChannel& channel : request.vector_channels) {
    bytes += channel.field.capacity() + channel.query.capacity() * sizeof(float);
  }
  return bytes;
}

}  // namespace

// A nested lowering, one made while this thread's request is lent out, fills `own_`. Otherwise the
// thread's request is marked in use and borrowed.
LoweredSearch::LoweredSearch(const Borrowed<SearchState>& search) {
  ThreadSearchRequest& mine = this_threads_request();
  if (mine.in_use) {
    // `request_` may point into this object's own `own_`, so copying is deleted.
    request_ = &own_.emplace();
  } else {
    mine.in_use = true;
    taken_ = &mine;
    request_ = &mine.request;
  }
  // A throw from the copies would otherwise leave the thread's request marked in use for good, and
  // every later search on the thread would allocate.
  try {
    search_to_engine(search, *request_);
  } catch (...) {
    // The half-written request is overwritten by the next lowering.
    if (taken_ != nullptr) taken_->in_use = false;
    throw;
  }
}

// An own request is freed with the object. A borrowed one is emptied only when `room_of` exceeds
// 64 KiB, and then handed back.
LoweredSearch::~LoweredSearch() {
  if (taken_ == nullptr) return;
  // Replacing the request with an empty one frees all its buffers, so the next search starts from
  // no room.
  if (room_of(taken_->request) > kKeptRequestBytes) taken_->request = db::Search{};
  taken_->in_use = false;
}

}  // namespace zorbet::py
