// A put or a commit that fails part-way, whatever ends it (an error from a
// system call, or an allocation that fails and throws), leaves each staged
// frame with its vectors, those staged with it and those that wait for their
// space's calibration, and each key with one live record: a put that fails
// leaves nothing of its record and the key's old one live; after the next
// commit (the retry of a commit that failed) every record reads back whole,
// text and vectors, and a reopen finds as many live frames and vectors as
// the records hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/write_fault_point.h"
#include "db/store_reads.h"
#include "db/writer_fixture.h"
#include "support/fault_layer.h"

namespace zorbet::db {
namespace {

using test::kEmbDim;
using test::kLateDim;
using test::vec;
using test::WriterFile;
using zorbet::test::Call;
using zorbet::test::CallSet;
using zorbet::test::FaultLayer;

constexpr uint64_t kRecords = 5;

// What the failing put writes: a new key, or a key committed before.
enum class PutOf : uint8_t { NewKey, CommittedKey };

// Where the failure strikes: a put (of the last key, `put_of`) or the
// commit of them all; an allocation that throws at `point`, and/or the
// system call `call_index` of `calls` failing with EIO. A `big` put's text
// fills the pending payloads past the early flush's threshold.
struct UnwindCase {
  const char* name;
  bool in_put;
  WritePoint point;
  CallSet calls;
  uint64_t call_index;
  PutOf put_of = PutOf::NewKey;
  bool big = false;
};

std::string case_name(const testing::TestParamInfo<UnwindCase>& info) { return info.param.name; }

// Record i's values (of its replacement: other words and vectors, and as
// long a text as a big put's); a Record only views them.
struct Values {
  explicit Values(uint64_t i)
      : text("record " + std::to_string(i)), emb(vec(i, kEmbDim)), late(vec(50 + i, kLateDim)) {}
  Values(uint64_t i, const UnwindCase& c)
      : text((c.put_of == PutOf::CommittedKey ? "replacement " : "record ") + std::to_string(i)),
        emb(vec(c.put_of == PutOf::CommittedKey ? 100 + i : i, kEmbDim)),
        late(vec(c.put_of == PutOf::CommittedKey ? 150 + i : 50 + i, kLateDim)) {
    // Spaces: the tokenizer passes them at once.
    if (c.big) text.resize(kPendingPayloadFlushBytes, ' ');
  }
  Record record() const { return Record().text("body", text).vector("emb", emb).vector("late", late); }
  std::string text;
  std::vector<float> emb;
  std::vector<float> late;
};

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// Runs `op` under the case's faults: it throws std::bad_alloc when a point
// is set (whatever failed before it), else it fails.
template <class Op>
void fail_under(const UnwindCase& c, Op op) {
  std::optional<FaultLayer> layer;
  if (!c.calls.empty()) {
    layer.emplace();
    layer->fail(c.calls, c.call_index, EIO);
  }
  if (c.point != WritePoint::None) {
    ThrowAtForTest throw_at(c.point);
    EXPECT_THROW(static_cast<void>(op()), std::bad_alloc);
    return;
  }
  const Status failed = op();
  EXPECT_FALSE(failed.ok());
}

// The live frames and vectors a reopen of the file finds.
std::pair<uint64_t, uint64_t> reopened_rows(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) {
    ADD_FAILURE() << "reopen: " << opened.error().to_string();
    return {0, 0};
  }
  EngineReadGuard g = (*opened)->read().value();
  g->engine_lock.assert_held_shared();
  return {count_frames(*g).value().active, count_vectors(*g).active};
}

class WriterUnwind : public testing::TestWithParam<UnwindCase> {};

TEST_P(WriterUnwind, EveryRecordReadsBackWholeAfterTheNextCommit) {
  const UnwindCase& c = GetParam();
  WriterFile file("/dev/shm");
  OwnedWriter w = file.writer();
  const bool replacing = c.in_put && c.put_of == PutOf::CommittedKey;
  const uint64_t before_fault = c.in_put && !replacing ? kRecords - 1 : kRecords;
  for (uint64_t i = 0; i < before_fault; ++i) {
    const Status put = w.put("docs", Key::u64(i), Values(i).record());
    ASSERT_TRUE(put.ok()) << put.error().to_string();
  }
  if (replacing) {
    ASSERT_TRUE(w.commit().ok());
  }
  if (c.in_put) {
    const Values last(kRecords - 1, c);
    fail_under(c, [&] { return w.put("docs", Key::u64(kRecords - 1), last.record()); });
  } else {
    fail_under(c, [&]() -> Status {
      Result<uint64_t> committed = w.commit();
      if (!committed.ok()) return committed.error();
      return ok_status();
    });
  }
  if (HasFatalFailure()) return;

  Result<uint64_t> next = w.commit();
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_TRUE(w.waiting().empty());
  // A put that failed left nothing: a new key has no record, a replaced
  // one its old record. Every other record is whole.
  const uint64_t whole = c.in_put && !replacing ? kRecords - 1 : kRecords;
  for (uint64_t i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("key " + std::to_string(i));
    Result<std::optional<Stored>> got = get_record(*file.store().state(), "docs", Key::u64(i));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    if (i >= whole) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Stored& stored = **got;
    const Values put_values(i);
    EXPECT_EQ(stored.text, put_values.text);
    ASSERT_EQ(stored.vectors.size(), 2u);
    for (const auto& [field, values] : stored.vectors) {
      const std::vector<float>& put = field == "emb" ? put_values.emb : put_values.late;
      ASSERT_EQ(values.size(), put.size()) << field;
      EXPECT_GT(cosine(values, put), 0.9) << field;
    }
  }
  EXPECT_EQ(reopened_rows(file.path()), std::make_pair(whole, 2 * whole));
}

const CallSet kWrites{Call::Write, Call::Pwrite};

constexpr PutOf kNew = PutOf::NewKey;
constexpr PutOf kCommitted = PutOf::CommittedKey;

INSTANTIATE_TEST_SUITE_P(
    Steps, WriterUnwind,
    testing::Values(UnwindCase{"PutWaitingCopy", true, WritePoint::PutWaitingCopy, {}, 0},
                    UnwindCase{"PutStagedVector", true, WritePoint::PutStagedVector, {}, 0},
                    UnwindCase{"PutFileMap", true, WritePoint::PutFileMap, {}, 0},
                    // put_frame: an allocation after the row is staged, or in the early
                    // flush after both segments are written, or the flush's write.
                    UnwindCase{"PutFrameStaged", true, WritePoint::FrameStaged, {}, 0, kNew},
                    UnwindCase{"PutFrameStagedReplacing", true, WritePoint::FrameStaged, {}, 0, kCommitted},
                    UnwindCase{"PutFlushInstall", true, WritePoint::PayloadFlushInstall, {}, 0, kNew, true},
                    UnwindCase{
                        "PutFlushInstallReplacing", true, WritePoint::PayloadFlushInstall, {}, 0, kCommitted, true},
                    UnwindCase{"PutFlushWrite", true, WritePoint::None, kWrites, 0, kNew, true},
                    UnwindCase{"PutFlushWriteReplacing", true, WritePoint::None, kWrites, 0, kCommitted, true},
                    // put_vector: the encoding after the vector's row is staged.
                    UnwindCase{"PutVectorRowStaged", true, WritePoint::VectorRowStaged, {}, 0, kNew},
                    UnwindCase{"PutVectorRowStagedReplacing", true, WritePoint::VectorRowStaged, {}, 0, kCommitted},
                    UnwindCase{"PutFileMapReplacing", true, WritePoint::PutFileMap, {}, 0, kCommitted},
                    UnwindCase{"CommitSpaces", false, WritePoint::CommitSpaces, {}, 0},
                    UnwindCase{"CommitSample", false, WritePoint::CommitSample, {}, 0},
                    UnwindCase{"CommitCalibrated", false, WritePoint::CommitCalibrated, {}, 0},
                    UnwindCase{"CommitStaging", false, WritePoint::CommitStaging, {}, 0},
                    // The commit's put_vector of a waiting vector: its row staged, then
                    // the encoding fails.
                    UnwindCase{"CommitVectorRowStaged", false, WritePoint::VectorRowStaged, {}, 0},
                    // The engine's write of a vector batch.
                    UnwindCase{"CommitBatchWritten", false, WritePoint::VectorBatchWritten, {}, 0},
                    // The codec's registration: an error value.
                    UnwindCase{"CommitFirstWrite", false, WritePoint::None, kWrites, 0},
                    // The room in the key entries for the ids of the vectors staged,
                    // made before the first is: its allocation throws, and the guard
                    // gives every vector back as the exception leaves, with a system
                    // call failing too or not.
                    UnwindCase{"CommitGuardGivesBack", false, WritePoint::CommitKeyEntries, kWrites, 0},
                    UnwindCase{"CommitKeyEntriesAfterStaging", false, WritePoint::CommitKeyEntries, {}, 0}),
    case_name);

}  // namespace
}  // namespace zorbet::db
