// Damage in every generation of a store whose commits hold collections,
// frames with metadata, deletes, collection filters and the time index.
//
// The sweep cuts each commit inside and flips the bytes of each of its
// structures (segment headers and payloads, footers), the header code fields
// of every segment with every mask a byte can take. Each case must open to
// the newest generation whose bytes are intact and that no newer intact
// generation depends on, with exactly that generation's state, or fail with
// a clean error value: never an older generation while a newer intact one
// exists, never a crash, a write to the file, or one allocation larger than
// the file.
//
// ctest runs a sample (every byte of the newest commit, a stride through the
// older ones, a few masks; sparser in sanitizer builds); ZORBET_DAMAGE_SWEEP=
// full (make damage-sweep) runs every offset and every mask.
// ZORBET_DAMAGE_STRIDE=n sets the sample's stride through the older commits.
// The sweep runs on a store of test commits, on one the engine's own
// commits wrote, on one whose commits index text (term dictionaries,
// postings and doc stats in every generation), where each opened generation
// must also answer a text query exactly as it did when it was written, and
// on one whose commits hold vectors, where each opened generation must read
// back every vector and rank a few vector queries exactly as written (or
// refuse cleanly: never give other bytes).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "file/catalog/catalog_io.h"
#include "file/engine/snapshot_roots.h"
#include "file/store/toc_io.h"
#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/term_dictionary_segment.h"
#include "retrieval/text/text_query.h"
#include "support/allocation_hooks.h"
#include "support/real_commits.h"
#include "support/sanitizer.h"
#include "support/store_fixture.h"
#include "support/text_store.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::ScratchDir;

constexpr uint64_t kGenerations = 6;

// One structure of the file: a segment or a footer.
struct Structure {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t generation = 0;             // of the commit that wrote it
  std::optional<SegmentType> segment;  // none: the footer
  uint64_t segment_id = 0;

  uint64_t end() const { return offset + length; }
  std::string name() const {
    return (segment ? std::string(segment_type_name(*segment)) + " segment " + std::to_string(segment_id)
                    : std::string("footer")) +
           " of generation " + std::to_string(generation) + " at " + std::to_string(offset);
  }
};

// What an open of one generation holds.
struct State {
  std::vector<CollectionDesc> collections;
  std::vector<FrameStub> stubs;
  std::vector<FrameDesc> frames;
  CollectionFilterMap filters;
  std::vector<TimeIndexEntry> time_index;
  std::vector<SegmentCatalogEntry> registry;
  IdAllocator ids;

  bool operator==(const State&) const = default;
};

State state_of(const CatalogState& catalog, const CacheState& caches, const SegmentRegistry& registry) {
  State s;
  s.collections.assign(catalog.tables.collections.rows().begin(), catalog.tables.collections.rows().end());
  s.stubs = catalog.tables.frames.stubs();
  for (const FrameRow& row : catalog.tables.frames.rows()) s.frames.push_back(catalog.tables.frames.to_desc(row));
  s.filters = caches.collection_filters;
  s.time_index = caches.time_index;
  s.registry = registry.entries();
  s.ids = catalog.ids;
  return s;
}

// The store: generation g >= 2 adds collection g-1 with three frames whose
// metadata lies in the commit's Metadata segment (user bytes that hold
// segment and footer magics), and from generation 4 on deletes the first
// frame of the collection added two generations before (collection g-3).
// Every commit writes the filters of the collections it touched and the
// whole time index. So a collection's filter is read by later generations
// until a delete rewrites it (those of collections 4 and 5 never are), a
// time index only by its own generation.
test::CommitPlan sweep_plan(uint64_t generation) {
  test::CommitPlan plan = test::generation_plan(generation);
  if (generation >= 4) plan.deletes.push_back(10 * (generation - 3) + 1);
  for (int i = 0; i < 45; ++i) plan.metadata.push_back(static_cast<uint8_t>(i * 37 + generation));
  const char* magics = "ZBSGZBTCZBF2";
  plan.metadata.insert(plan.metadata.end(), magics, magics + 12);
  plan.frames_reference_metadata = true;
  plan.collection_filters = true;
  plan.time_index = true;
  return plan;
}

// A read-only descriptor of a path, closed when the object goes.
class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class DamageStore {
 public:
  void build(const std::string& path, uint64_t generations) {
    test::create_store(path);
    for (uint64_t g = 2; g <= generations; ++g) {
      auto c = test::append_test_commit(path, sweep_plan(g));
      ASSERT_TRUE(c.ok()) << c.error().to_string();
    }
    adopt(path, generations);
  }

  // Takes the store already at `path`, whose header names generation
  // `generations`, as the pristine one.
  void adopt(const std::string& path, uint64_t generations) {
    path_ = path;
    pristine_ = test::read_file(path);
    Fd fd(path);
    auto header = test::read_header(fd.get());
    ASSERT_TRUE(header.ok());
    newest_ = header->generation;
    ASSERT_EQ(newest_, generations);
    walk_structures();
    for (uint64_t g = 1; g <= newest_; ++g) {
      auto footer = read_toc_footer_at(fd.get(), footer_offset(g));
      ASSERT_TRUE(footer.ok()) << footer.error().to_string();
      auto snap = load_snapshot_roots(fd.get(), footer->body);
      ASSERT_TRUE(snap.ok()) << snap.error().to_string();
      states_.push_back(state_of(snap->catalog, snap->caches, snap->segment_registry));
      deps_.push_back(dependencies(fd.get(), g, footer->body));
      // The open reads every registered codec's parameters.
      for (const CodecDesc& codec : snap->catalog.tables.codecs.rows()) {
        deps_.back().emplace_back(codec.params_ref.offset, codec.params_ref.offset + codec.params_ref.length);
      }
    }
  }

  const Bytes& pristine() const { return pristine_; }
  uint64_t newest() const { return newest_; }
  const std::vector<Structure>& structures() const { return structures_; }
  // The `nth` (from 0) structure of `type` (none: the footer) that
  // generation `generation` wrote.
  const Structure* find(uint64_t generation, std::optional<SegmentType> type, size_t nth = 0) const {
    for (const Structure& s : structures_) {
      if (s.generation == generation && s.segment == type && nth-- == 0) return &s;
    }
    return nullptr;
  }
  const State& state(uint64_t generation) const { return states_[generation - 1]; }

  // Run on every engine an image opened to, with the generation it holds:
  // checks what the catalog state does not cover (none: nothing more).
  std::function<void(const FileEngine&, uint64_t generation, const std::string& what)> probe;
  // The largest single allocation an open may make however small the file:
  // what the open of the intact file makes for tables of fixed size (a
  // codec's), which no stored length sizes.
  size_t allocation_floor = 4096;

  uint64_t footer_offset(uint64_t generation) const {
    for (const Structure& s : structures_)
      if (!s.segment && s.generation == generation) return s.offset;
    return 0;
  }
  // The commit a byte lies in: from the end of the footer before to the end
  // of its own footer. 0 for the file header.
  uint64_t commit_of(uint64_t offset) const {
    for (const Structure& s : structures_)
      if (offset >= s.offset && offset < s.end()) return s.generation;
    return 0;
  }
  const Structure* structure_at(uint64_t offset) const {
    for (const Structure& s : structures_)
      if (offset >= s.offset && offset < s.end()) return &s;
    return nullptr;
  }
  // Whether generation g reads the byte at `offset` when it opens.
  bool depends(uint64_t generation, uint64_t offset) const {
    for (const auto& [begin, end] : deps_[generation - 1])
      if (offset >= begin && offset < end) return true;
    return false;
  }

 private:
  // Segments and footers in file order, each with the commit that wrote it.
  void walk_structures() {
    uint64_t pos = kFileHeaderSize;
    std::vector<Structure> pending;
    uint64_t generation = 1;
    while (pos < pristine_.size()) {
      Structure s;
      s.offset = pos;
      if (std::memcmp(pristine_.data() + pos, kSegmentMagic.data(), 4) == 0) {
        auto h = SegmentHeader::decode(
            std::span<const uint8_t, kSegmentHeaderLen>(pristine_.data() + pos, kSegmentHeaderLen));
        ASSERT_TRUE(h.ok());
        s.segment = h->segment_type;
        s.segment_id = h->segment_id;
        s.length = kSegmentHeaderLen + h->payload_length;
      } else {
        std::array<uint8_t, kTocPrologueLen> prologue{};
        std::copy_n(pristine_.begin() + static_cast<std::ptrdiff_t>(pos), kTocPrologueLen, prologue.begin());
        auto total = TocFooter::decode_prologue(prologue);
        ASSERT_TRUE(total.ok());
        s.length = *total;
      }
      pending.push_back(s);
      if (!s.segment) {
        for (Structure& p : pending) p.generation = generation;
        structures_.insert(structures_.end(), pending.begin(), pending.end());
        pending.clear();
        ++generation;
      }
      pos += s.length;
    }
    ASSERT_TRUE(pending.empty());
  }

  // The byte ranges generation g reads at open: its footer, every segment
  // of the chains its roots name, its filters, its time index, the data
  // segments of its own commit (payloads, metadata, vector data, codec
  // parameters), and, added by the caller, its codecs' parameters.
  std::vector<std::pair<uint64_t, uint64_t>> dependencies(int fd, uint64_t g, const TocFooterBody& body) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t at = footer_offset(g);
    for (const Structure& s : structures_) {
      if (s.offset == at) out.emplace_back(s.offset, s.end());
      const bool data = s.segment == SegmentType::Payload || s.segment == SegmentType::Metadata ||
                        s.segment == SegmentType::VectorData || s.segment == SegmentType::CodecParams;
      if (s.generation == g && data) out.emplace_back(s.offset, s.end());
    }
    auto add = [&out](const SegmentRef& r) { out.emplace_back(r.offset, r.offset + r.length); };
    for (CatalogTableKind kind :
         {CatalogTableKind::Segment, CatalogTableKind::Collection, CatalogTableKind::Codec, CatalogTableKind::TextSpace,
          CatalogTableKind::Analyzer, CatalogTableKind::FieldSchema, CatalogTableKind::RetrievalProfile,
          CatalogTableKind::EmbeddingSpace, CatalogTableKind::Vector, CatalogTableKind::FusionProfile}) {
      auto chain = read_catalog_chain(fd, body.catalog_root(kind), kind);
      EXPECT_TRUE(chain.ok());
      for (const SegmentRef& r : *chain) add(r);
    }
    std::optional<SegmentRef> frames = body.catalog_root(CatalogTableKind::Frame);
    while (frames) {
      add(*frames);
      auto seg = read_segment_at(fd, *frames, SegmentType::FrameCatalog);
      EXPECT_TRUE(seg.ok());
      frames = FrameCatalogSegment::decode(seg->payload)->previous_root;
    }
    for (const CollectionFilterRoot& r : body.collection_filter_roots) add(*r.filter_root);
    for (const TimeIndexRoot& r : body.time_index_roots) add(r.root);
    // Every segment of the three text chains of each text space.
    auto chain = [&](std::optional<SegmentRef> head, SegmentType type, auto decode) {
      while (head) {
        add(*head);
        auto seg = read_segment_at(fd, *head, type);
        EXPECT_TRUE(seg.ok());
        auto decoded = decode(seg->payload);
        EXPECT_TRUE(decoded.ok());
        head = decoded->previous_root;
      }
    };
    for (const TextIndexRoot& r : body.text_index_roots) {
      chain(r.term_dictionary_root, SegmentType::TermDictionary,
            [](ByteSpan p) { return decode_term_dictionary_segment(p); });
      chain(r.postings_root, SegmentType::Postings, [](ByteSpan p) { return decode_postings_segment(p); });
      chain(r.doc_stats_root, SegmentType::DocStats, [](ByteSpan p) { return decode_doc_stats_segment(p); });
    }
    return out;
  }

  std::string path_;
  Bytes pristine_;
  uint64_t newest_ = 0;
  std::vector<Structure> structures_;
  std::vector<State> states_;                                     // index g-1
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> deps_;  // index g-1
};

// What one open of a damaged image did.
struct Opened {
  uint64_t generation = 0;  // 0: the open failed
  Error error = Error::other("opened");
};

// Opens `bytes` as the store at `path` and checks what every case must
// hold: no write, no allocation larger than the file, no internal stop, and
// an opened generation with exactly its pristine state.
Opened open_image(const DamageStore& store, const std::string& path, const Bytes& bytes, const std::string& what) {
  test::write_file(path, bytes);
  OpenRegistry registry;
  std::optional<test::LargestAllocationWatch> watch(std::in_place);
  auto opened = open_store_file(path, registry);
  const size_t largest = watch->largest();
  watch.reset();
  if (test::kAllocationHooks) {
    EXPECT_LE(largest, std::max<size_t>(bytes.size(), store.allocation_floor)) << what;
  }
  Opened out;
  if (opened.ok()) {
    const FileEngine& e = (*opened)->engine();
    out.generation = e.generation();
    if (out.generation >= 1 && out.generation <= store.newest()) {
      EXPECT_TRUE(state_of(e.catalog, e.caches, e.segment_registry.registry()) == store.state(out.generation))
          << what << ": generation " << out.generation << " opened with another state";
      if (store.probe) store.probe(e, out.generation, what);
    } else {
      ADD_FAILURE() << what << ": opened generation " << out.generation;
    }
  } else {
    out.error = opened.error();
    EXPECT_FALSE(out.error.is_bug()) << what << ": " << out.error.to_string();
  }
  opened = Error::other("closed");
  EXPECT_EQ(test::read_file(path), bytes) << what << ": the open wrote to the file";
  return out;
}

// How thoroughly to sweep.
struct SweepPlan {
  bool full = false;
  size_t newest_stride = 1;  // through the newest commit
  size_t older_stride = 7;   // through commits older than the newest
  std::vector<uint8_t> masks;
  std::vector<uint8_t> code_masks;  // for the code fields of segment headers
};

SweepPlan sweep_plan_from_env() {
  SweepPlan plan;
  const char* mode = std::getenv("ZORBET_DAMAGE_SWEEP");
  plan.full = mode != nullptr && std::string(mode) == "full";
#if ZORBET_ADDRESS_SANITIZER
  // Sanitizer builds run each open many times slower; the build without
  // them runs the usual sample.
  plan.newest_stride = 10;
  plan.older_stride = 83;
#endif
  if (const char* s = std::getenv("ZORBET_DAMAGE_STRIDE")) plan.older_stride = std::max(1L, std::atol(s));
  if (plan.full) {
    plan.newest_stride = 1;
    plan.older_stride = 1;
    plan.masks = {0x01, 0x10, 0x80, 0xFF};
    for (int m = 1; m <= 0xFF; ++m) plan.code_masks.push_back(static_cast<uint8_t>(m));
  } else {
    plan.masks = {0x01, 0xFF};
    // Compression codes 0 and 1 become each of 0..3; type codes become
    // other known and unknown types.
    plan.code_masks = {0x01, 0x02, 0x03, 0x08, 0x80, 0xFF};
#if ZORBET_ADDRESS_SANITIZER
    plan.code_masks = {0x01, 0x02, 0x03};
#endif
  }
  return plan;
}

// The code fields of a segment header: version, type, compression and the
// reserved u16 after it.
bool in_code_field(uint64_t at_in_header) {
  return (at_in_header >= 4 && at_in_header < 8) || (at_in_header >= 24 && at_in_header < 28);
}

// Every cut and the sampled flips of `store`, each opened as the file at
// `path`.
void sweep(const DamageStore& store, const std::string& path, const SweepPlan& plan) {
  const Bytes& pristine = store.pristine();
  const uint64_t newest = store.newest();
  const uint64_t newest_start = store.structures().empty() ? 0 : [&] {
    for (const Structure& s : store.structures())
      if (s.generation == newest) return s.offset;
    return uint64_t{0};
  }();
  auto sampled = [&](uint64_t offset, uint64_t index) {
    return index % (offset >= newest_start ? plan.newest_stride : plan.older_stride) == 0;
  };

  size_t cuts = 0, flips = 0;
  std::map<std::string, size_t> outcomes;
  auto tally = [&outcomes](const Opened& o) {
    ++outcomes[o.generation == 0 ? std::string(error_kind_name(o.error.kind()))
                                 : "gen " + std::to_string(o.generation)];
  };

  // Cuts: the file ends inside commit c, so generation c-1 is the newest
  // whole snapshot, and that is what must open (nothing, inside the first).
  for (uint64_t cut = kFileHeaderSize; cut < pristine.size(); ++cut) {
    if (!sampled(cut, cut)) continue;
    const Bytes bytes(pristine.begin(), pristine.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string what = "cut at " + std::to_string(cut);
    const uint64_t c = store.commit_of(cut);
    const Opened o = open_image(store, path, bytes, what);
    if (c == 1) {
      EXPECT_EQ(o.generation, 0u) << what;
    } else {
      EXPECT_EQ(o.generation, c - 1) << what << ": " << o.error.to_string();
    }
    tally(o);
    ++cuts;
  }

  // Flips of one byte.
  auto flip = [&](uint64_t at, uint8_t mask) {
    Bytes bytes = pristine;
    bytes[at] ^= mask;
    const std::string what = "flip " + std::to_string(mask) + " at " + std::to_string(at);
    const Opened o = open_image(store, path, bytes, what);
    tally(o);
    ++flips;
    const uint64_t c = store.commit_of(at);
    if (c == 0) {
      // The file header: the newest footer is found again, or the open
      // fails cleanly (a flag or the header checksum).
      EXPECT_TRUE(o.generation == 0 || o.generation == newest) << what << " opened " << o.generation;
      return;
    }
    if (!store.depends(newest, at)) {
      // The newest generation does not read this byte: it opens.
      EXPECT_EQ(o.generation, newest) << what << " in " << store.structure_at(at)->name() << ": "
                                      << o.error.to_string();
      return;
    }
    if (o.generation == newest) return;  // a byte nothing checks (exact state compared above)
    if (c == newest) {
      // Inside the newest commit: the one before it opens.
      EXPECT_EQ(o.generation, newest - 1)
          << what << " in " << store.structure_at(at)->name() << ": " << o.error.to_string();
      return;
    }
    // In an older commit that the newest reads: no fallback past it.
    const Structure* s = store.structure_at(at);
    EXPECT_EQ(o.generation, 0u) << what << " in " << s->name();
    EXPECT_EQ(o.error.kind(), ErrorKind::Integrity) << what << ": " << o.error.to_string();
    const std::string named = "segment " + std::to_string(s->segment_id) + " at offset " + std::to_string(s->offset) +
                              " is damaged and generations " + std::to_string(c) + " to " + std::to_string(newest);
    EXPECT_NE(o.error.to_string().find(named), std::string::npos) << what << ": " << o.error.to_string();
  };

  std::vector<uint64_t> header_bytes;
  for (uint64_t o = 0; o < 120; ++o) header_bytes.push_back(o);
  for (uint64_t o = 144; o < 160; ++o) header_bytes.push_back(o);
  for (uint64_t o = kHeaderContractDigestOffset; o < kHeaderContractDigestOffset + 32; ++o) header_bytes.push_back(o);
  for (size_t i = 0; i < header_bytes.size(); ++i) {
    if (plan.full || i % 3 == 0)
      for (uint8_t m : plan.masks) flip(header_bytes[i], m);
  }
  uint64_t index = 0;
  for (const Structure& s : store.structures()) {
    for (uint64_t at = s.offset; at < s.end(); ++at, ++index) {
      const uint64_t in_header = at - s.offset;
      if (s.segment && in_code_field(in_header)) {
        for (uint8_t m : plan.code_masks) flip(at, m);
      } else if (sampled(at, index)) {
        for (uint8_t m : plan.masks) flip(at, m);
      }
    }
  }

  std::cout << "[ damage   ] " << (plan.full ? "full" : "sampled") << " sweep of " << newest << " generations, "
            << pristine.size() << " bytes: " << cuts + flips << " cases (" << cuts << " cuts, " << flips
            << " flips); outcomes:";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << "=" << count;
  std::cout << std::endl;
  EXPECT_GT(cuts, 0u);
  EXPECT_GT(flips, 0u);
}

TEST(DamageSweep, CutsAndFlipsOfEveryGeneration) {
  // Recovery events are expected by the thousand: a sink that drops them
  // exercises their building without keeping them (a growing capture would
  // show up in the allocation watch).
  log::Sink previous = log::set_sink([](const log::Event&) {});
  ScratchDir dir("/dev/shm");  // thousands of rewrites: off the disk where possible
  const std::string path = dir.path("s.zbs");
  DamageStore store;
  store.build(path, kGenerations);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  sweep(store, path, sweep_plan_from_env());
  log::set_sink(std::move(previous));
}

// The same on a store the engine's own commits wrote: early-flushed payload
// segments, metadata, deletes, a codec's parameters, and the filters, time
// index and registry the commit writes.
TEST(DamageSweep, CutsAndFlipsOfEngineCommits) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  ScratchDir dir("/dev/shm");
  const std::string path = dir.path("s.zbs");
  test::RealCommitStore store;
  store.build(path, kGenerations - 1, Durability::Buffered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  DamageStore damage;
  damage.adopt(path, kGenerations);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The sample is a third of the other store's: the two stores share most
  // structures, and this one is there for what only the engine writes.
  SweepPlan plan = sweep_plan_from_env();
  if (!plan.full) {
    plan.newest_stride *= 3;
    plan.older_stride *= 3;
  }
  sweep(damage, path, plan);
  log::set_sink(std::move(previous));
}

// The same on a store whose commits index text: from generation 2 on each
// commit stages three texts in one text space, which writes a term
// dictionary, a postings and a doc stats segment naming the ones before, and
// from generation 4 on deletes a text of an earlier commit. Any generation
// that opens must rank a query's hits exactly as when it was written.
TEST(DamageSweep, CutsAndFlipsOfTextCommits) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  const std::vector<std::string> words = {"amber", "basalt", "cobalt", "dune", "ember", "fjord", "garnet", "harbor"};
  const std::string query = "amber cobalt ember garnet fjord";
  auto run_query = [&](const FileEngine& e, uint32_t space) {
    TextQuery q;
    q.query = query;
    q.top_k = 10;
    q.text_space_id = space;
    return query_text(e, q);
  };
  ScratchDir dir("/dev/shm");
  const std::string path = dir.path("s.zbs");
  std::map<uint64_t, std::vector<TextHit>> expected;  // by generation
  uint32_t space = 0;
  {
    test::TextStore store(Durability::Buffered, "/dev/shm");
    const uint32_t c = store.collection("texts");
    space = store.space("body");
    std::vector<uint64_t> frames;
    for (uint64_t g = 2; g <= kGenerations; ++g) {
      for (uint64_t i = 0; i < 3; ++i) {
        std::string text;
        for (uint64_t w = 0; w < 2 + (g + i) % 4; ++w) text += words[(g * 3 + i * 5 + w * w) % words.size()] + " ";
        frames.push_back(store.put_text(c, text + "shared", space));
      }
      if (g >= 4) store.remove(frames[(g - 4) * 3 + 1]);
      auto committed = store.commit();
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
      ASSERT_EQ(committed->generation, g);
      auto hits = run_query(store.e(), space);
      ASSERT_TRUE(hits.ok()) << hits.error().to_string();
      ASSERT_FALSE(hits->empty());
      expected[g] = *hits;
    }
    store.close();
    test::write_file(path, test::read_file(store.path()));
  }
  DamageStore damage;
  damage.adopt(path, kGenerations);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  size_t texts = 0;
  for (const Structure& s : damage.structures()) texts += s.segment == SegmentType::Postings;
  ASSERT_EQ(texts, kGenerations - 1);
  damage.probe = [&](const FileEngine& e, uint64_t generation, const std::string& what) {
    auto hits = run_query(e, space);
    if (generation == 1) {
      // The new store has no text space yet.
      EXPECT_FALSE(hits.ok()) << what;
      return;
    }
    if (!hits.ok()) {
      ADD_FAILURE() << what << ": query of generation " << generation << ": " << hits.error().to_string();
      return;
    }
    EXPECT_EQ(*hits, expected[generation]) << what << ": generation " << generation;
  };
  SweepPlan plan = sweep_plan_from_env();
  if (!plan.full) {
    plan.newest_stride *= 3;
    plan.older_stride *= 3;
  }
  sweep(damage, path, plan);
  log::set_sink(std::move(previous));
}

// The same on a store whose commits hold vectors: a QAM space from
// generation 2 on, a UPQ space from generation 3 on, each commit putting
// vectors into them and, from generation 4 on, deleting one of an earlier
// commit; the newest commit puts none into the QAM space, whose records all
// lie in older commits, which no open reads. Any generation that opens must
// read back every live vector's stored record exactly as it was written and
// rank a few queries of each space exactly as when written; a read or a
// search may instead fail with a clean Integrity or Format error (a damaged
// segment), never give other bytes or another ranking.
TEST(DamageSweep, CutsAndFlipsOfVectorCommits) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  constexpr uint32_t kDim = 16;
  struct Expected {
    std::map<uint64_t, Bytes> records;  // live vector id -> stored record
    std::vector<std::vector<VectorHit>> rankings;
  };
  std::map<uint64_t, Expected> expected;  // by generation
  std::vector<std::vector<float>> queries = test::seeded_vectors(77, 3, kDim);
  std::vector<uint32_t> spaces;
  // A search of every space, Fast and Accurate, for each query.
  auto rank_all = [&](const FileEngine& e) {
    std::vector<Result<std::vector<VectorHit>>> out;
    for (const uint32_t space : spaces) {
      for (const auto& q : queries) {
        for (const Rerank mode : {Rerank::Fast, Rerank::Accurate}) {
          VectorQuery query;
          query.embedding_space_id = space;
          query.query = q;
          query.k = 5;
          query.rerank = mode;
          out.push_back(vector_search(e, query));
        }
      }
    }
    return out;
  };
  ScratchDir dir("/dev/shm");
  const std::string path = dir.path("s.zbs");
  {
    test::SearchStore s(kDim);
    const uint32_t c = s.collection("vectors");
    const auto sample = test::spread_length_vectors(5, 400, kDim);
    std::vector<std::vector<uint64_t>> put_by_space(2);
    uint64_t seed = 100;
    auto put = [&](size_t space, int count) {
      for (int i = 0; i < count; ++i) {
        put_by_space[space].push_back(s.put(spaces[space], c, test::spread_length_vectors(seed++, 1, kDim)[0]));
      }
    };
    for (uint64_t g = 2; g <= kGenerations; ++g) {
      if (g == 2) spaces.push_back(s.space("qam", s.qam_codec(sample, true), Metric::Cosine));
      if (g == 3) spaces.push_back(s.space("upq", s.upq_codec(sample, true), Metric::Cosine));
      if (g < kGenerations) put(0, 12);
      if (g >= 3) put(1, g == kGenerations ? 6 : 12);
      if (g >= 4) {
        const size_t space = g % 2;
        ASSERT_TRUE(delete_vector(s.engine(), put_by_space[space][(g - 4) * 12 + 1]).ok());
      }
      s.commit();
      ASSERT_EQ(s.engine().generation(), g);
      Expected& want = expected[g];
      for (const auto& [id, row] : s.engine().caches.vector_by_id) {
        auto read = read_vector(s.engine(), id, false);
        ASSERT_TRUE(read.ok() && read->bytes() != nullptr) << id;
        want.records.emplace(id, *read->bytes());
      }
      for (auto& ranked : rank_all(s.engine())) {
        ASSERT_TRUE(ranked.ok()) << ranked.error().to_string();
        ASSERT_FALSE(ranked->empty());
        want.rankings.push_back(*ranked);
      }
    }
    s.close();
    test::write_file(path, test::read_file(s.path()));
  }
  DamageStore damage;
  damage.adopt(path, kGenerations);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  {
    // The UPQ codec's tables are larger than this small file.
    OpenRegistry registry;
    std::optional<test::LargestAllocationWatch> watch(std::in_place);
    auto intact = open_store_file(path, registry);
    const size_t largest = watch->largest();
    watch.reset();
    ASSERT_TRUE(intact.ok()) << intact.error().to_string();
    damage.allocation_floor = std::max<size_t>(damage.allocation_floor, largest);
  }
  size_t vector_segments = 0;
  for (const Structure& st : damage.structures()) vector_segments += st.segment == SegmentType::VectorData;
  ASSERT_EQ(vector_segments, 2 * kGenerations - 4);
  // What a read or search of damaged bytes may give instead of the data.
  auto clean_refusal = [](const Error& error) {
    return !error.is_bug() && (error.kind() == ErrorKind::Integrity || error.kind() == ErrorKind::Format);
  };
  damage.probe = [&](const FileEngine& e, uint64_t generation, const std::string& what) {
    ReaderLock lock(e.engine_lock);
    if (generation == 1) return;  // no vectors yet
    const Expected& want = expected.at(generation);
    size_t live = 0;
    for (const auto& [id, row] : e.caches.vector_by_id) live += want.records.count(id);
    EXPECT_EQ(live, want.records.size()) << what << ": generation " << generation;
    EXPECT_EQ(e.caches.vector_by_id.size(), want.records.size()) << what << ": generation " << generation;
    for (const auto& [id, record] : want.records) {
      auto read = read_vector(e, id, false);
      if (!read.ok()) {
        EXPECT_TRUE(clean_refusal(read.error())) << what << ": vector " << id << ": " << read.error().to_string();
        continue;
      }
      ASSERT_NE(read->bytes(), nullptr);
      EXPECT_EQ(*read->bytes(), record) << what << ": vector " << id << " of generation " << generation;
    }
    // Searches of the spaces this generation has.
    std::vector<Result<std::vector<VectorHit>>> ranked = rank_all(e);
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (i >= want.rankings.size()) {
        EXPECT_FALSE(ranked[i].ok()) << what << ": a space generation " << generation << " lacks";
        continue;
      }
      if (!ranked[i].ok()) {
        EXPECT_TRUE(clean_refusal(ranked[i].error()))
            << what << ": search " << i << ": " << ranked[i].error().to_string();
        continue;
      }
      EXPECT_EQ(*ranked[i], want.rankings[i]) << what << ": search " << i << " of generation " << generation;
    }
  };
  SweepPlan plan = sweep_plan_from_env();
  if (!plan.full) {
    plan.newest_stride *= 3;
    plan.older_stride *= 3;
  }
  sweep(damage, path, plan);
  log::set_sink(std::move(previous));
}

// Damage in generation k's own segments falls back to k-1 when k is the
// newest; damage in a segment that the newest generation still reads fails
// the open with Integrity naming the segment and the generations a fallback
// would drop; damage that the newest generation does not read opens it.
TEST(DamageByGeneration, OwnCommitFallsBackReusedSegmentFails) {
  log::Sink previous = log::set_sink([](const log::Event&) {});
  enum class Poke { PayloadByte, CompressionCode2 };
  struct Case {
    const char* name;
    uint64_t generations;  // of the store; the newest is this one
    uint64_t k;            // the generation whose structure is damaged
    std::optional<SegmentType> type;
    size_t nth;
    Poke poke;
    uint64_t opens;  // 0: fails, naming the segment and generations k..newest
  };
  const std::optional<SegmentType> kFooter;
  const Case cases[] = {
      {"collection catalog of the newest", 6, 6, SegmentType::CollectionCatalog, 0, Poke::PayloadByte, 5},
      {"collection catalog every later chain holds", 6, 2, SegmentType::CollectionCatalog, 0, Poke::PayloadByte, 0},
      {"frame catalog of the newest", 4, 4, SegmentType::FrameCatalog, 0, Poke::PayloadByte, 3},
      {"frame catalog every later chain holds", 6, 3, SegmentType::FrameCatalog, 0, Poke::PayloadByte, 0},
      {"registry of the newest", 3, 3, SegmentType::SegmentRegistry, 0, Poke::PayloadByte, 2},
      {"registry every later chain holds", 6, 2, SegmentType::SegmentRegistry, 0, Poke::PayloadByte, 0},
      {"filter that the next generation reads", 3, 2, SegmentType::CollectionFilter, 0, Poke::PayloadByte, 0},
      {"the same filter once a delete rewrote it", 6, 2, SegmentType::CollectionFilter, 0, Poke::PayloadByte, 6},
      {"filter of a collection nothing rewrites", 6, 5, SegmentType::CollectionFilter, 1, Poke::PayloadByte, 0},
      {"time index of the newest", 5, 5, SegmentType::TimeIndex, 0, Poke::PayloadByte, 4},
      {"time index of an older generation", 6, 3, SegmentType::TimeIndex, 0, Poke::PayloadByte, 6},
      {"metadata, which no open reads", 6, 2, SegmentType::Metadata, 0, Poke::PayloadByte, 6},
      {"footer of the newest", 6, 6, kFooter, 0, Poke::PayloadByte, 5},
      {"footer of an older generation", 6, 3, kFooter, 0, Poke::PayloadByte, 6},
      {"compression code 2 in the newest", 6, 6, SegmentType::FrameCatalog, 0, Poke::CompressionCode2, 5},
      {"compression code 2 in an older chain", 6, 2, SegmentType::CollectionCatalog, 0, Poke::CompressionCode2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("/dev/shm");
    const std::string path = dir.path("s.zbs");
    DamageStore store;
    store.build(path, c.generations);
    const Structure* s = store.find(c.k, c.type, c.nth);
    ASSERT_NE(s, nullptr);
    Bytes bytes = store.pristine();
    if (c.poke == Poke::CompressionCode2) {
      bytes[s->offset + 24] = 2;
    } else {
      bytes[s->offset + (s->segment ? kSegmentHeaderLen : kTocPrologueLen) + 1] ^= 0x04;
    }
    const Opened o = open_image(store, path, bytes, c.name);
    EXPECT_EQ(o.generation, c.opens) << o.error.to_string();
    if (c.opens == 0) {
      EXPECT_EQ(o.error.kind(), ErrorKind::Integrity);
      const std::string dropped = c.k == c.generations ? "generation " + std::to_string(c.k) + " depends"
                                                       : "generations " + std::to_string(c.k) + " to " +
                                                             std::to_string(c.generations) + " depend";
      const std::string want = "integrity check failed: open: segment " + std::to_string(s->segment_id) +
                               " at offset " + std::to_string(s->offset) + " is damaged and " + dropped +
                               " on it; refusing to fall back to an older snapshot: ";
      EXPECT_EQ(o.error.to_string().substr(0, want.size()), want) << o.error.to_string();
    }
  }
  log::set_sink(std::move(previous));
}

}  // namespace
}  // namespace zorbet
