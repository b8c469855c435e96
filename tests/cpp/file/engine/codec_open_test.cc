// Codecs of every family registered from calibrated parameters are stored,
// read back as the same parameters, and the open rebuilds from the stored
// bytes codecs that write the same records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_codec.h"
#include "file/engine/file_engine.h"
#include "file/engine/registration.h"
#include "file/vector/codec_cache.h"
#include "support/normal_rows.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::normal_rows;

struct FamilyCase {
  std::string name;
  CodecFamily family;
  uint32_t dim;
  std::vector<std::vector<float>> rows;
  std::function<Result<CodecParams>(const std::vector<std::vector<float>>&)> calibrate;
  // What only a codec of the family shows: checks `codec` is one, built
  // from `params`.
  std::function<void(const VectorCodec& codec, const CodecParams& params)> check_built;
};

FamilyCase qam_case(uint8_t amp, uint8_t phase) {
  return {"qam " + std::to_string(amp) + "+" + std::to_string(phase),
          CodecFamily::QamLloydMax,
          48,
          normal_rows(3, 30, 48),
          [amp, phase](const std::vector<std::vector<float>>& rows) -> Result<CodecParams> {
            ZORBET_ASSIGN_OR_RETURN(QamLloydMaxParams p, calibrate_qam_params(48, amp, phase, rows));
            return CodecParams(p);
          },
          [](const VectorCodec& codec, const CodecParams&) { EXPECT_NE(codec_as<QamLloydMaxCodec>(codec), nullptr); }};
}

FamilyCase upq_case() {
  return {"upq 512",
          CodecFamily::Upq,
          64,
          normal_rows(1, 40, 64),
          [](const std::vector<std::vector<float>>& rows) -> Result<CodecParams> {
            ZORBET_ASSIGN_OR_RETURN(UpqParams p, calibrate_upq_params(64, 512, 1, rows));
            return CodecParams(p);
          },
          [](const VectorCodec& codec, const CodecParams& params) {
            const UpqCodec* upq = codec_as<UpqCodec>(codec);
            ASSERT_NE(upq, nullptr);
            ASSERT_NE(params.upq(), nullptr);
            EXPECT_EQ(upq->sigma_per_pair(), params.upq()->sigma_per_pair);
          }};
}

TEST(CodecOpen, StoredParametersRebuildTheSameCodecs) {
  const std::vector<FamilyCase> cases = {qam_case(5, 6), qam_case(4, 4), qam_case(1, 8), upq_case()};

  test::ReopenableStore store;
  std::vector<CodecParams> params;
  std::vector<std::vector<Bytes>> records;
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto calibrated = c.calibrate(c.rows);
    ASSERT_TRUE(calibrated.ok()) << calibrated.error().to_string();
    params.push_back(*calibrated);
    const uint32_t id = register_codec(store.engine(), CodecParamsDefinition(params.back())).value();
    // Registration ids start at 1 and follow registration order: the first case's params make the
    // list one long, so its id must be 1. The reopen loop's lookup at i + 1 relies on this.
    ASSERT_EQ(id, params.size());
    // The codec is taken from the cache right after registration, before any commit, so
    // registration itself must have built it from the params.
    const auto codec = store.engine().caches.codec_cache.at(id);
    c.check_built(*codec, params.back());
    records.emplace_back();
    // These records are encoded before the commit and are compared byte for byte with what the
    // rebuilt codec writes after the reopen.
    for (const auto& r : c.rows) records.back().push_back(codec->encode(r).value());
    // Read back through the segment: the same parameters.
    const auto back = codec_params(store.engine(), id).value();
    // The read-back definition must be a CodecParamsDefinition; if it were stored as another
    // definition type, the cast gives null and the assert stops this case.
    const auto* stored = dynamic_cast<const CodecParamsDefinition*>(back.get());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->params(), params.back());
  }

  // The codecs must be committed before the reopen, or the reopened file would hold none of them
  // and the size check below would fail.
  auto committed = store.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  store.reopen();
  const FileEngine& e = store.engine();
  // After the reopen, the cache must hold exactly one rebuilt codec per registered case and no
  // others.
  ASSERT_EQ(e.caches.codec_cache.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const FamilyCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& codec = e.caches.codec_cache.at(static_cast<uint32_t>(i + 1));
    c.check_built(*codec, params[i]);
    EXPECT_EQ(codec->family(), c.family);
    EXPECT_EQ(codec->dim(), c.dim);
    // The ASSERT stops at the first row whose encoding differs from before the reopen, and the
    // streamed r names that row.
    for (size_t r = 0; r < c.rows.size(); ++r) ASSERT_EQ(codec->encode(c.rows[r]).value(), records[i][r]) << r;
  }
}

}  // namespace
}  // namespace zorbet
