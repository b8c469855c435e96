// QAM Lloyd-Max codecs registered from calibrated parameters are stored, read
// back as the same parameters, and the open rebuilds from the stored bytes
// codecs that write the same records.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/vector/codec_cache.h"
#include "support/created_store.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

TEST(QamCodecOpen, StoredParametersRebuildTheSameCodecs) {
  // A fixed seed keeps the 30 rows of 48 normal samples the same on every run, and with them the
  // calibrated parameters and the records.
  std::mt19937_64 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(30, std::vector<float>(48));
  for (auto& r : rows) {
    for (auto& v : r) v = n(rng);
  }
  struct Bits {
    uint8_t amp;
    uint8_t phase;
  };
  // Three amplitude/phase bit pairs, each calibrated and registered as its own codec.
  const Bits widths[] = {{5, 6}, {4, 4}, {1, 8}};

  test::CreatedStore store;
  std::vector<QamLloydMaxParams> params;
  std::vector<std::vector<Bytes>> records;
  for (const Bits& b : widths) {
    params.push_back(calibrate_qam_params(48, b.amp, b.phase, rows).value());
    const uint32_t id = register_codec(store.engine(), CodecParamsDefinition(CodecParams(params.back()))).value();
    // Ids are handed out from 1 in registration order, so the codec for widths[c] has id c + 1, as
    // the loop after the open assumes.
    ASSERT_EQ(id, params.size());
    const auto codec = store.engine().caches.codec_cache.at(id);
    ASSERT_NE(codec_as<QamLloydMaxCodec>(*codec), nullptr);
    records.emplace_back();
    // These encodings come from the codec built at registration. The reopened codecs must
    // reproduce them byte for byte.
    for (const auto& r : rows) records.back().push_back(codec->encode(r).value());
    // Read back through the segment: the same parameters.
    const auto back = codec_params(store.engine(), id).value();
    const auto* stored = dynamic_cast<const CodecParamsDefinition*>(back.get());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->params(), CodecParams(params.back()));
  }

  // The plan names the engine's codec rows and segment registry entries. The engine is closed
  // before append_test_commit writes that commit, and the open then reads it back.
  test::CommitPlan plan;
  plan.codecs = store.engine().catalog.tables.codecs.rows();
  plan.segments = store.engine().segment_registry.registry().entries();
  store.close();
  ASSERT_TRUE(test::append_test_commit(store.path(), plan).ok());
  OpenRegistry registry;
  auto opened = open_store_file(store.path(), registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const FileEngine& e = (*opened)->engine();
  // One cache entry per registered row: the open built every codec and nothing else.
  ASSERT_EQ(e.caches.codec_cache.size(), params.size());
  for (size_t c = 0; c < params.size(); ++c) {
    SCOPED_TRACE(c);
    const auto& codec = e.caches.codec_cache.at(static_cast<uint32_t>(c + 1));
    ASSERT_NE(codec_as<QamLloydMaxCodec>(*codec), nullptr);
    EXPECT_EQ(codec->family(), CodecFamily::QamLloydMax);
    EXPECT_EQ(codec->dim(), 48u);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(codec->encode(rows[i]).value(), records[c][i]) << i;
  }
}

}  // namespace
}  // namespace zorbet
