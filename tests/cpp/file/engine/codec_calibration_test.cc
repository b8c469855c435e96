// Calibrated codecs of a store: the refusals in order (none writes or spends
// an id), a registration that fails leaving nothing registered, and the
// round trip: the codec under the returned id writes the same records as
// the one a reopen rebuilds from the committed parameters.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/sys_io.h"
#include "codec/qam_calibration.h"
#include "codec/upq/upq_calibration.h"
#include "file/engine/codec_calibration.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/vector/codec_cache.h"
#include "support/fault_layer.h"
#include "support/no_codec_staged.h"
#include "support/seeded_vectors.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::expect_no_codec_staged;
using test::FaultLayer;
using test::ReopenableStore;
using Samples = std::vector<std::vector<float>>;
using Calibrate = std::function<Result<uint32_t>(FileEngine&)>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Every store in this file is created with Buffered durability.
CreateOptions buffered() {
  CreateOptions o;
  o.durability = Durability::Buffered;
  return o;
}

// The closures capture every argument by value, so one case can be run against any engine, any
// number of times.
Calibrate qam(uint32_t dim, uint8_t amp, uint8_t phase, Samples samples) {
  return [=](FileEngine& e) { return calibrate_qam_codec(e, dim, amp, phase, samples); };
}

Calibrate upq(uint32_t dim, uint32_t cells, uint8_t source, Samples samples) {
  return [=](FileEngine& e) { return calibrate_upq_codec(e, dim, cells, source, samples); };
}

// Each case runs on a fresh store under a FaultLayer that counts write and sync calls; a refusal
// must leave the id allocator and file size as they were, with no write or sync and no codec
// staged. The cases fix the order of checks: read-only first, then dim, amp_bits, phase_bits, then
// the sample, row by row, with length before values.
TEST(CodecCalibration, RefusalsInOrderWriteNothing) {
  const Samples four = test::seeded_vectors(1, 3, 4);
  const Samples sixteen = test::seeded_vectors(2, 40, 16);
  Samples short_second = four;
  // Row 1 keeps 3 values while the dimension is 4.
  short_second[1].pop_back();
  Samples nan_first = four;
  nan_first[0][2] = kNaN;
  Samples inf_last = four;
  inf_last[2][3] = -kInf;
  // Row 0 has a NaN, row 1 the wrong length: rows are checked in order.
  Samples nan_then_short = short_second;
  nan_then_short[0][1] = kNaN;
  // A row's length is checked before its values.
  Samples short_with_nan = four;
  short_with_nan[0].pop_back();
  short_with_nan[0][0] = kNaN;

  struct Case {
    const char* name;
    Calibrate calibrate;
    bool read_only;
    ErrorKind kind;
    std::string message;
  };
  // Where several arguments are bad, the message names only the first check that fails, e.g. "qam
  // dim 0" also has phase_bits 9 and an empty sample but reports the dim.
  const Case cases[] = {
      // QAM Lloyd-Max
      {"qam read-only first", qam(3, 0, 0, {}), true, ErrorKind::Unsupported, "file opened read-only"},
      {"qam dim 0", qam(0, 0, 9, {}), false, ErrorKind::Format,
       "QamLloydMaxCodec: dim 0 must be a positive even number"},
      {"qam odd dim", qam(7, 5, 6, four), false, ErrorKind::Format,
       "QamLloydMaxCodec: dim 7 must be a positive even number"},
      {"qam amp 0 before phase", qam(4, 0, 9, {}), false, ErrorKind::Format,
       "QamLloydMaxCodec: amp_bits 0 out of range"},
      {"qam amp 9", qam(4, 9, 6, four), false, ErrorKind::Format, "QamLloydMaxCodec: amp_bits 9 out of range"},
      {"qam phase 0", qam(4, 5, 0, four), false, ErrorKind::Format, "QamLloydMaxCodec: phase_bits 0 out of range"},
      {"qam phase 9 before sample", qam(4, 8, 9, {}), false, ErrorKind::Format,
       "QamLloydMaxCodec: phase_bits 9 out of range"},
      {"qam empty", qam(4, 1, 1, {}), false, ErrorKind::Format, "QamLloydMaxCodec::calibrate: empty sample"},
      {"qam row length", qam(4, 5, 6, short_second), false, ErrorKind::Format,
       "QamLloydMaxCodec::calibrate: sample[1] dim mismatch (3 vs 4)"},
      {"qam NaN", qam(4, 5, 6, nan_first), false, ErrorKind::Format,
       "QamLloydMaxCodec::calibrate: sample[0][2] is non-finite"},
      {"qam infinity", qam(4, 5, 6, inf_last), false, ErrorKind::Format,
       "QamLloydMaxCodec::calibrate: sample[2][3] is non-finite"},
      {"qam rows in order", qam(4, 5, 6, nan_then_short), false, ErrorKind::Format,
       "QamLloydMaxCodec::calibrate: sample[0][1] is non-finite"},
      {"qam length before values", qam(4, 5, 6, short_with_nan), false, ErrorKind::Format,
       "QamLloydMaxCodec::calibrate: sample[0] dim mismatch (3 vs 4)"},
      // UPQ
      {"upq read-only first", upq(3, 4096, 7, {}), true, ErrorKind::Unsupported, "file opened read-only"},
      {"upq dim 0", upq(0, 4096, 0, {}), false, ErrorKind::Format, "UpqCodec: dim 0 must be positive and even"},
      {"upq odd dim", upq(5, 16, 0, four), false, ErrorKind::Format, "UpqCodec: dim 5 must be positive and even"},
      {"upq cells past the packing", upq(4, 4096, 7, {}), false, ErrorKind::Unsupported,
       "UpqCodec: cells 4096 exceeds the 11-bit wire packing (max 2048)"},
      {"upq design source", upq(4, 16, 2, {}), false, ErrorKind::Format,
       "UpqParams: invalid design_source byte 2 (expected 0 or 1)"},
      {"upq empty", upq(4, 16, 0, {}), false, ErrorKind::Format, "UpqCodec: empty calibration sample"},
      {"upq row length", upq(4, 16, 0, short_second), false, ErrorKind::Format,
       "UpqCodec: sample[1] dim mismatch (3 vs 4)"},
      {"upq NaN", upq(4, 16, 0, nan_first), false, ErrorKind::Format,
       "UpqCodec: sample[0] contains a non-finite value"},
      {"upq infinity", upq(4, 16, 0, inf_last), false, ErrorKind::Format,
       "UpqCodec: sample[2] contains a non-finite value"},
      {"upq rows in order", upq(4, 16, 0, nan_then_short), false, ErrorKind::Format,
       "UpqCodec: sample[0] contains a non-finite value"},
      {"upq cells not a power of two", upq(16, 9, 0, sixteen), false, ErrorKind::Format,
       "UpqParams: cells 9 must be a power of two in [8, 65536]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReopenableStore store(buffered());
    FileEngine& e = store.engine();
    // The store is opened writable; clearing io.writable makes the engine behave as read-only for
    // this case.
    e.io.writable = !c.read_only;
    // The id allocator and file size are read before the layer exists, so only the calibration's
    // own calls are counted and compared.
    const IdAllocator ids = e.catalog.ids;
    const uint64_t size = sys::file_size(e.fd).value();
    FaultLayer layer;
    auto got = c.calibrate(e);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(e.catalog.ids, ids);
    EXPECT_EQ(sys::file_size(e.fd).value(), size);
    EXPECT_EQ(layer.count(test::kWriteCalls | test::kSyncCalls), 0u);
    expect_no_codec_staged(e);
  }
}

// Two failures are checked per family: a failing write surfaces as io(EIO) and the engine stays
// usable, so a retry registers exactly one codec; an exhausted codec id space is refused with a
// format error; both leave nothing staged.
TEST(CodecCalibration, FailedRegistrationLeavesNothingRegistered) {
  const Samples sample = test::seeded_vectors(3, 40, 16);
  struct Family {
    const char* name;
    Calibrate calibrate;
  };
  const Family families[] = {{"qam", qam(16, 5, 6, sample)}, {"upq", upq(16, 256, 0, sample)}};
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    {
      // The parameters' segment cannot be written.
      ReopenableStore store(buffered());
      FileEngine& e = store.engine();
      Result<uint32_t> got = Error::other("not run");
      {
        FaultLayer layer;
        layer.fail(test::kWriteCalls, 0, EIO);
        got = f.calibrate(e);
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), Error::io(EIO));
      expect_no_codec_staged(e);
      // The engine goes on: the next calibration registers.
      EXPECT_TRUE(f.calibrate(e).ok());
      EXPECT_EQ(e.catalog.tables.codecs.size(), 1u);
    }
    {
      // The codec ids have run out.
      ReopenableStore store(buffered());
      FileEngine& e = store.engine();
      // The next codec id is set to the top of the 32-bit range.
      e.catalog.ids.codec = UINT32_MAX;
      auto got = f.calibrate(e);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), Error::format("codec id space exhausted"));
      expect_no_codec_staged(e);
    }
  }
}

// The codec under `id`, which must be there.
std::shared_ptr<const VectorCodec> cached(const FileEngine& e, uint32_t id) {
  auto it = e.caches.codec_cache.find(id);
  EXPECT_NE(it, e.caches.codec_cache.end()) << id;
  return it == e.caches.codec_cache.end() ? nullptr : it->second;
}

// The second calibration takes id 2 and is staged as dirty; its stored parameters equal those of
// the pure calibrate_*_params call on the same inputs. The probes are encoded with the cached
// codec, then the store is committed, closed and reopened, and the rebuilt codec must give
// byte-identical records and the same stored parameters.
TEST(CodecCalibration, CalibratedCodecIsTheOneAReopenRebuilds) {
  const Samples sample = test::seeded_vectors(4, 48, 32);
  const Samples probes = test::seeded_vectors(5, 8, 32);
  struct Family {
    const char* name;
    Calibrate calibrate;
    CodecParams expect;  // the pure calibration's parameters
  };
  const Family families[] = {
      {"qam", qam(32, 5, 6, sample), CodecParams(calibrate_qam_params(32, 5, 6, sample).value())},
      {"upq", upq(32, 256, 0, sample), CodecParams(calibrate_upq_params(32, 256, 0, sample).value())},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    ReopenableStore store(buffered());
    FileEngine& e = store.engine();
    // A codec registered before: the new one takes the next id.
    ASSERT_EQ(f.calibrate(e).value(), 1u);
    const uint32_t id = f.calibrate(e).value();
    ASSERT_EQ(id, 2u);
    const CodecDesc* row = e.catalog.tables.codecs.find(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->family, f.expect.family());
    EXPECT_TRUE(e.staging.dirty_codec_ids.contains(id));
    auto stored = codec_params(e, id);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    // The stored definition is downcast to CodecParamsDefinition to compare its parameters.
    EXPECT_EQ(dynamic_cast<const CodecParamsDefinition&>(**stored).params(), f.expect);

    const auto codec = cached(e, id);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->family(), f.expect.family());
    EXPECT_EQ(codec->dim(), 32u);
    std::vector<Bytes> records;
    for (const auto& v : probes) records.push_back(codec->encode(v).value());

    auto committed = commit_and_refresh(e);
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    store.close();
    OpenRegistry registry;
    auto opened = open_store_file(store.path(), registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const FileEngine& reopened = (*opened)->engine();
    const auto rebuilt = cached(reopened, id);
    ASSERT_NE(rebuilt, nullptr);
    // A different object shows that the reopened engine built its own codec from the committed
    // parameters rather than sharing the first engine's instance.
    EXPECT_NE(rebuilt.get(), codec.get());
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(rebuilt->encode(probes[i]).value(), records[i]) << i;
    auto back = codec_params(reopened, id);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(dynamic_cast<const CodecParamsDefinition&>(**back).params(), f.expect);
  }
}

}  // namespace
}  // namespace zorbet
