// Faults under the write path and the commit:
//   - a commit that calibrates a planned space fails at each system call of
//     its codec registration and of the engine commit, with each errno; the
//     retry (or, when the engine refuses writes, a reopen) leaves one space
//     per name, one vector per put and every key committed (or none);
//   - a put whose engine staging fails after its frame was staged (the
//     early flush's ENOSPC, index_frame_text's refusal of a frame id past 32
//     bits or of a payload that is not UTF-8, a failed drain of put_vector)
//     returns the error and withdraws its frame: after the next commit and a
//     reopen each key has one live frame, the old one when it was a
//     replacement;
//   - a crash at each write and sync of a calibrating commit reopens to the
//     store before it or after it, whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/writer_fixture.h"
#include "file/engine/mutator_guard.h"
#include "support/fault_layer.h"
#include "support/power_cut.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;
using zorbet::test::Call;
using zorbet::test::CallSet;
using zorbet::test::FaultLayer;

const CallSet kFaultable{
    Call::Open,       Call::Close,  Call::Read,   Call::Write,           Call::Pread,     Call::Pwrite,
    Call::Lseek,      Call::Fstat,  Call::Fsync,  Call::FsyncDir,        Call::Ftruncate, Call::FcntlLock,
    Call::DupCloexec, Call::Unlink, Call::Rename, Call::RenameNoReplace, Call::Link};

// What a reopen of the file finds: the live frame of each key (by
// collection and key), the live vectors, and the embedding spaces by name.
struct Reopened {
  std::map<std::pair<uint32_t, Bytes>, uint64_t> frames;
  uint64_t live_vectors = 0;
  std::map<std::string, int> spaces;
  bool operator==(const Reopened&) const = default;
};

std::optional<Reopened> reopen(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) {
    ADD_FAILURE() << "reopen: " << opened.error().to_string();
    return std::nullopt;
  }
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  if (!store.ok()) {
    ADD_FAILURE() << "rebuild: " << store.error().to_string();
    return std::nullopt;
  }
  Reopened seen;
  {
    const std::shared_ptr<const StoreState> state = store->state();
    MutexLock lock(state->keys->mutex);
    for (const auto& [collection, keys] : state->keys->index.by_collection) {
      for (const auto& [key, entry] : keys) seen.frames[{collection, Bytes(key.begin(), key.end())}] = entry.frame;
    }
  }
  EngineReadGuard g = (*opened)->read().value();
  g->engine_lock.assert_held_shared();
  // One key, one live frame: the rebuild keeps one frame per key, so count
  // the live frames apart.
  uint64_t live = 0;
  EXPECT_TRUE(for_each_frame(
                  *g, [&](const FrameDesc&) { return ++live, true; }, true)
                  .ok());
  EXPECT_EQ(live, seen.frames.size());
  seen.live_vectors = count_vectors(*g).active;
  for (const EmbeddingSpaceDesc& s : embedding_space_rows(*g)) ++seen.spaces[s.name];
  return seen;
}

constexpr uint32_t kLate2Dim = 16;

// A second planned space, "late2", bound to the field "late2" of "docs": a
// commit that calibrates "late" and then fails on "late2" must not
// register "late" again when retried.
void plan_second_space(WriterFile& file) {
  const std::shared_ptr<const StoreState> state = file.store().state();
  MutexLock lock(state->catalog->mutex);
  DbCatalog& c = state->catalog->catalog;
  c.vector_spaces.insert_or_assign(
      "late2", VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 1000}, kLate2Dim, Metric::Dot});
  c.collections.find("docs")->second.fields->push_back(FieldBinding{"late2", FieldKind::Vector, "late2", kLate2Dim});
}

// Five records with a text, a vector of the registered space and one of
// each planned space.
void stage_batch(WriterFile& file, OwnedWriter& w) {
  plan_second_space(file);
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.put("docs", Key::u64(i),
                      Record()
                          .text("body", "record " + std::to_string(i))
                          .vector("emb", vec(i, kEmbDim))
                          .vector("late", vec(50 + i, kLateDim))
                          .vector("late2", vec(80 + i, kLate2Dim)))
                    .ok());
  }
}

void expect_whole(const Reopened& seen) {
  EXPECT_EQ(seen.frames.size(), 5u);
  EXPECT_EQ(seen.live_vectors, 15u);
  EXPECT_EQ(seen.spaces, (std::map<std::string, int>{{"emb", 1}, {"late", 1}, {"late2", 1}}));
}

void expect_none(const Reopened& seen) {
  EXPECT_TRUE(seen.frames.empty());
  EXPECT_EQ(seen.live_vectors, 0u);
  EXPECT_EQ(seen.spaces, (std::map<std::string, int>{{"emb", 1}}));
}

uint64_t calls_of_a_calibrating_commit(Durability mode) {
  WriterFile file("/dev/shm", mode);
  OwnedWriter w = file.writer();
  stage_batch(file, w);
  FaultLayer layer;
  EXPECT_TRUE(w.commit().ok());
  return layer.count(kFaultable);
}

TEST(WriterCommitFaults, EveryCallOfACalibratingCommitThenARetry) {
  for (Durability mode : {Durability::Buffered, Durability::SyncAll}) {
    const uint64_t calls = calls_of_a_calibrating_commit(mode);
    ASSERT_GT(calls, 10u);
    int retried = 0;
    int refused = 0;
    for (int err : {EIO, ENOSPC}) {
      for (uint64_t k = 0; k < calls; ++k) {
        SCOPED_TRACE(std::string(durability_name(mode)) + " errno " + std::to_string(err) + " at call " +
                     std::to_string(k));
        WriterFile file("/dev/shm", mode);
        OwnedWriter w = file.writer();
        stage_batch(file, w);
        if (HasFatalFailure()) return;
        Result<uint64_t> first = Error::other("not run");
        {
          FaultLayer layer;
          layer.fail(kFaultable, k, err);
          first = w.commit();
        }
        if (first.ok()) {
          std::optional<Reopened> seen = reopen(file.path());
          ASSERT_TRUE(seen.has_value());
          expect_whole(*seen);
          continue;
        }
        Status mutable_now = ok_status();
        {
          EngineReadGuard g = file.engine().read().value();
          g->engine_lock.assert_held_shared();
          mutable_now = check_mutable(*g);
        }
        std::optional<Reopened> seen;
        if (mutable_now.ok()) {
          ++retried;
          Result<uint64_t> again = w.commit();
          ASSERT_TRUE(again.ok()) << again.error().to_string() << " (first: " << first.error().to_string() << ")";
          EXPECT_TRUE(w.waiting().empty());
          EXPECT_EQ(file.vectors(), (RowCounts{15, 15}));
          const KeyIndex keys = file.keys_of(file.store());
          for (uint64_t i = 0; i < 5; ++i) {
            const KeyEntry* e = keys.lookup(file.docs(), Key::u64(i).encode());
            ASSERT_NE(e, nullptr);
            EXPECT_TRUE(e->committed);
            EXPECT_EQ(e->vectors.size(), 3u);
          }
          seen = reopen(file.path());
          ASSERT_TRUE(seen.has_value());
          expect_whole(*seen);
        } else {
          ++refused;
          seen = reopen(file.path());
          ASSERT_TRUE(seen.has_value());
          if (seen->frames.empty()) {
            expect_none(*seen);
          } else {
            expect_whole(*seen);
          }
        }
      }
    }
    EXPECT_GT(retried, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST(WriterPutFaults, AnEarlyFlushThatFailsWithdrawsTheFrame) {
  WriterFile file("/dev/shm");
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "old")).ok());
  ASSERT_TRUE(w.commit().ok());
  const uint64_t old = file.keys_of(file.store()).lookup(file.docs(), Key::str("a").encode())->frame;
  const std::string big(5u << 20, 'w');
  {
    FaultLayer layer;
    layer.fail(zorbet::test::kWriteCalls, 0, ENOSPC);
    const Status failed = w.put("docs", Key::str("a"), Record().text("body", big).vector("emb", vec(1, kEmbDim)));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  }
  EXPECT_EQ(file.keys_of(file.store()).lookup(file.docs(), Key::str("a").encode())->frame, old);
  EXPECT_EQ(file.frames().active, 1u);
  // The key can be put again, and the next commit writes one live frame.
  ASSERT_TRUE(w.put("docs", Key::str("b"), Record().text("body", big)).ok());
  ASSERT_TRUE(w.commit().ok());
  std::optional<Reopened> seen = reopen(file.path());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->frames.size(), 2u);
  EXPECT_EQ((seen->frames[{file.docs(), Key::str("a").encode()}]), old);
  EXPECT_EQ(seen->live_vectors, 0u);
}

TEST(WriterPutFaults, IndexFrameTextRefusalsWithdrawTheFrame) {
  WriterFile file("/dev/shm");
  OwnedWriter w = file.writer();
  ASSERT_TRUE(w.put("docs", Key::str("a"), Record().text("body", "old").vector("emb", vec(1, kEmbDim))).ok());
  ASSERT_TRUE(w.commit().ok());
  const KeyEntry old = *file.keys_of(file.store()).lookup(file.docs(), Key::str("a").encode());

  const std::string not_utf8 = "ab\xff";
  const Status bad = w.put("docs", Key::str("a"), Record().text("body", not_utf8).vector("emb", vec(2, kEmbDim)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Format);
  EXPECT_TRUE(bad.error().message().starts_with("index_frame_text: frame ")) << bad.error().message();

  {
    EngineWriteGuard g = file.engine().write().value();
    g->catalog.ids.frame = uint64_t{1} << 32;
  }
  EXPECT_EQ(w.put("docs", Key::str("a"), Record().text("body", "wide").vector("emb", vec(3, kEmbDim))).error(),
            Error::format("index_frame_text: frame 4294967296 is past the 32-bit document range"));
  EXPECT_EQ(*file.keys_of(file.store()).lookup(file.docs(), Key::str("a").encode()), old);
  EXPECT_EQ(file.frames().active, 1u);
  EXPECT_EQ(file.vectors().active, 1u);
  // A record without text still goes in past 32 bits.
  ASSERT_TRUE(w.put("docs", Key::str("b"), Record().vector("emb", vec(4, kEmbDim))).ok());
  ASSERT_TRUE(w.commit().ok());
  std::optional<Reopened> seen = reopen(file.path());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->frames.size(), 2u);
  EXPECT_EQ((seen->frames[{file.docs(), Key::str("a").encode()}]), old.frame);
  EXPECT_EQ(seen->live_vectors, 2u);
}

// The raw test codec's parameters beside stored QAM ones: the store holds
// both.
CodecParamsDecoder g_stored_qam = nullptr;
Result<std::shared_ptr<const CodecDefinition>> raw_or_stored_qam(ByteSpan body) {
  auto raw = zorbet::test::TestCodecParams::decode<CodecFamily::QamLloydMax>(body);
  return raw.ok() ? raw : g_stored_qam(body);
}

TEST(WriterPutFaults, AFailedDrainWithdrawsTheFrameAndItsVectors) {
  g_stored_qam = codec_params_decoders().qam_lloyd_max;
  const CodecParamsDecoders table{&raw_or_stored_qam, codec_params_decoders().upq};
  ScopedCodecParamsDecoders decoders(table);
  WriterFile file("/dev/shm");
  uint32_t space = 0;
  {
    EngineWriteGuard g = file.engine().write().value();
    FileEngine& e = *g;
    e.engine_lock.assert_held();
    const uint32_t codec = register_codec(e, zorbet::test::TestCodecParams::raw(4)).value();
    EmbeddingSpaceDesc desc;
    desc.producer = "zorbet-db";
    desc.name = "raw";
    desc.dim = 4;
    desc.primary_codec_id = codec;
    space = register_embedding_space(e, desc).value();
  }
  {
    const std::shared_ptr<const StoreState> state = file.store().state();
    MutexLock lock(state->catalog->mutex);
    DbCatalog& c = state->catalog->catalog;
    c.vector_spaces.insert_or_assign("raw", VectorSpaceEntry{VectorSpaceEntry::Registered{space}, 4, Metric::Cosine});
    c.collections.find("docs")->second.fields->push_back(FieldBinding{"r", FieldKind::Vector, "raw", 4});
  }
  OwnedWriter w = file.writer();
  auto row = [](uint64_t i) { return std::vector<float>{static_cast<float>(i % 7) + 1, 1.0f, 2.0f, 3.0f}; };
  for (uint64_t i = 0; i < 4095; ++i) {
    ASSERT_TRUE(w.put("docs", Key::u64(i), Record().vector("r", row(i))).ok());
  }
  std::vector<float> refused = row(0);
  refused[0] = zorbet::test::TestCodec::kRefusedValue;
  const Status failed = w.put("docs", Key::str("bad"), Record().text("body", "x").vector("r", refused));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(file.keys_of(file.store()).lookup(file.docs(), Key::str("bad").encode()), nullptr);
  EXPECT_EQ(file.frames().active, 4095u);
  EXPECT_EQ(file.vectors(), (RowCounts{4096, 4095}));
  ASSERT_TRUE(w.commit().ok());
  std::optional<Reopened> seen = reopen(file.path());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->frames.size(), 4095u);
  EXPECT_EQ(seen->live_vectors, 4095u);
}

}  // namespace
}  // namespace zorbet::db

namespace zorbet::db {
namespace {

// A crash at each write and sync of a commit that calibrates the planned
// spaces: every image a power cut could leave reopens to the store before
// the commit (no record, the spaces unregistered) or after it (every record
// with its vectors, each space once).
TEST(WriterCommitCrash, EveryWriteAndSyncOfACalibratingCommit) {
  const CallSet kCrashPoints = zorbet::test::kWriteCalls | zorbet::test::kSyncCalls;
  uint64_t points = 0;
  {
    WriterFile file("/dev/shm", Durability::SyncAll);
    OwnedWriter w = file.writer();
    stage_batch(file, w);
    FaultLayer layer;
    ASSERT_TRUE(w.commit().ok());
    points = layer.count(kCrashPoints);
  }
  ASSERT_GT(points, 5u);
  int images = 0;
  for (uint64_t k = 0; k <= points; ++k) {
    SCOPED_TRACE("crash at write or sync " + std::to_string(k));
    WriterFile file("/dev/shm", Durability::SyncAll);
    OwnedWriter w = file.writer();
    stage_batch(file, w);
    if (HasFatalFailure()) return;
    FaultLayer layer;
    if (k < points) layer.fail(kCrashPoints, k, EIO);
    (void)w.commit();
    const zorbet::test::PowerCut cut = zorbet::test::PowerCut::capture(layer, file.path());
    zorbet::test::CutImageOptions options;
    options.random_subsets = 2;
    options.random_sector_subsets = 1;
    for (const zorbet::test::CutImage& image : cut.images(options)) {
      SCOPED_TRACE(image.label);
      ASSERT_TRUE(image.bytes.has_value());
      const std::string copy = file.path() + ".cut";
      zorbet::test::write_file(copy, *image.bytes);
      std::optional<Reopened> seen = reopen(copy);
      ASSERT_TRUE(seen.has_value());
      if (seen->frames.empty()) {
        expect_none(*seen);
      } else {
        expect_whole(*seen);
      }
      ++images;
    }
  }
  EXPECT_GT(images, 0);
}

}  // namespace
}  // namespace zorbet::db
