// A UPQ codec registered from calibrated parameters is stored, and the open
// rebuilds from the stored bytes a codec that writes the same records.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "file/engine/registration.h"
#include "file/vector/codec_cache.h"
#include "support/created_store.h"
#include "testkit/test_commit.h"

namespace zorbet {
namespace {

TEST(UpqCodecOpen, StoredParametersRebuildTheSameCodec) {
  // The fixed seed gives the same 40 rows of 64 normal floats on every run, so the records can be
  // compared byte for byte.
  std::mt19937_64 rng(1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(40, std::vector<float>(64));
  for (auto& r : rows) {
    for (auto& v : r) v = n(rng);
  }
  const auto params = calibrate_upq_params(64, 512, 1, rows);
  ASSERT_TRUE(params.ok()) << params.error().to_string();

  test::CreatedStore store;
  // The first codec registered in a new store gets id 1, and the cache lookups below rely on it.
  ASSERT_EQ(register_codec(store.engine(), CodecParamsDefinition(CodecParams(*params))).value(), 1u);
  const auto registered = store.engine().caches.codec_cache.at(1);
  ASSERT_NE(codec_as<UpqCodec>(*registered), nullptr);
  std::vector<Bytes> records;
  // These records from the registered codec are what the reopened codec must reproduce.
  for (const auto& r : rows) records.push_back(registered->encode(r).value());

  test::CommitPlan plan;
  // The plan copies the codec rows and segment entries before close, and the commit built from
  // them is appended to the closed file.
  plan.codecs = store.engine().catalog.tables.codecs.rows();
  plan.segments = store.engine().segment_registry.registry().entries();
  store.close();
  ASSERT_TRUE(test::append_test_commit(store.path(), plan).ok());
  OpenRegistry registry;
  auto opened = open_store_file(store.path(), registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const FileEngine& e = (*opened)->engine();
  ASSERT_EQ(e.caches.codec_cache.count(1), 1u);
  const UpqCodec* reopened = codec_as<UpqCodec>(*e.caches.codec_cache.at(1));
  ASSERT_NE(reopened, nullptr);
  // The comparison uses ==, so the stored value must come back exactly.
  EXPECT_EQ(reopened->sigma_per_pair(), params->sigma_per_pair);
  // Any drift in the rebuilt parameters shows up as the failing row's index.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(reopened->encode(rows[i]).value(), records[i]) << i;
}

}  // namespace
}  // namespace zorbet
