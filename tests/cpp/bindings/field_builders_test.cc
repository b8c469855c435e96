/*
 * Checks the builders that turn loose binding arguments into engine field specs. build_text picks
 * a language or a bound space. build_vector checks dim or space, metric, codec family and
 * calibration in turn, and returns the first failure as a Format error. schema_to_engine copies a
 * whole schema. Built values are compared by equality and, for bound vectors, also by
 * configured_on_binding, the one option a bound spec records. Samples for "now" calibration are
 * F32Layout descriptions of 2-D float arrays, built by the layout helper in row-major or
 * column-major order.
 */
#include "field_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The cases name only the arguments they give: the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zorbet::py {
namespace {

using db::Calibrate;
using db::Codec;
using db::Space;
using db::SpaceKind;
using db::Vector;

// A 384-dimension vector space and a text space, passed as the `space` argument; bound fields are
// checked against their name and kind.
const Space kVectorSpace{"emb", SpaceKind::vector(384)};
const Space kTextSpace{"words", SpaceKind::text()};

// Gives the error text, or "(built)" when the build succeeded, so an unexpected success still
// prints something readable.
std::string failure(const Result<Vector>& r) { return r.ok() ? std::string("(built)") : r.error().message(); }

// Lang names match in any case, and "En" parses as english; a space with no lang gives a text
// bound to that space.
TEST(BuildText, LangSpaceOrTheEnglishDefault) {
  EXPECT_EQ(build_text(std::nullopt, nullptr).value(), db::Text::english());
  EXPECT_EQ(build_text("RAW", nullptr).value(), db::Text::with_lang(db::Lang::Raw));
  EXPECT_EQ(build_text("En", nullptr).value(), db::Text::english());
  EXPECT_EQ(build_text(std::nullopt, &kTextSpace).value(), db::Text::bound(kTextSpace));
  EXPECT_EQ(build_text("english", &kTextSpace).error().message(), "Text: lang and space are mutually exclusive");
  // Both given fails before the lang is parsed.
  EXPECT_EQ(build_text("klingon", &kTextSpace).error().message(), "Text: lang and space are mutually exclusive");
  EXPECT_EQ(build_text("klingon", nullptr).error().message(), "unknown lang 'klingon' (expected english or raw)");
}

// The bound vector carries the space's name, kind and dim 384; with no option set, it records none
// on the binding.
TEST(BuildVector, ABoundSpecCopiesTheWholeHandle) {
  VectorArgs args;
  args.space = &kVectorSpace;
  Vector v = build_vector(args).value();
  ASSERT_NE(v.as_bound(), nullptr);
  EXPECT_EQ(v.as_bound()->space.name, "emb");
  EXPECT_TRUE(v.as_bound()->space.kind.is_vector());
  EXPECT_EQ(v.as_bound()->space.kind.dim, 384u);
  EXPECT_FALSE(v.configured_on_binding().has_value());
}

// Each row: the arguments, then the field built or the first failure. Later steps
// only run when earlier ones pass.
struct VectorCase {
  const char* name;
  VectorArgs args;
  // Either the Vector the builder must return, or an error whose message the built result must
  // match exactly.
  Result<Vector> expected;
};

// Each failing row pairs its fault with another bad argument that is checked later, so the row
// passes only if the earlier fault is the one reported.
TEST(BuildVector, StepsInOrderTheFirstFailureWins) {
  const std::vector<VectorCase> cases = {
      {"neither dim nor space", {}, Error::format("Vector: one of dim or space is required")},
      {"both, with a bad metric too",
       {.dim = 64, .space = &kVectorSpace, .metric = "nope"},
       Error::format("Vector: dim and space are mutually exclusive")},
      {"bad metric before bad family",
       {.dim = 64, .metric = "cos", .codec_family = "nope"},
       Error::format("unknown metric 'cos' (expected cosine, dot, or l2)")},
      {"bad family before bad mode",
       {.dim = 64, .codec_family = "PQ", .cal_mode = "nope"},
       Error::format("unknown codec family 'pq' (expected qam or upq)")},
      {"qam with one bit count, before a bad mode",
       {.dim = 128, .codec_family = "qam", .qam_amp_bits = 4, .cal_mode = "nope"},
       Error::format("Qam: specify both amp_bits and phase_bits, or neither")},
      {"qam with the phase only",
       {.dim = 128, .codec_family = "qam", .qam_phase_bits = 4},
       Error::format("Qam: specify both amp_bits and phase_bits, or neither")},
      {"bad mode",
       {.dim = 64, .cal_mode = "later"},
       Error::format("unknown calibrate mode 'later' (expected auto or now)")},
      {"now without a sample",
       {.dim = 64, .cal_mode = "now"},
       Error::format("Now: a 2-D float32 sample array is required")},
      {"upq design without cells: the design is not parsed",
       {.dim = 64, .codec_family = "upq", .upq_design = "not-a-design"},
       Error::format("Upq: a design requires an explicit cells budget (mirror of Codec::upq_with)")},
      {"upq with cells and a bad design",
       {.dim = 64, .codec_family = "upq", .upq_cells = 1024, .upq_design = "flat"},
       Error::format("unknown UPQ design 'flat' (expected empirical or rayleigh)")},
      {"defaults", {.dim = 128}, Vector::with_dim(128)},
      {"values are not range-checked",
       {.dim = 100,
        .codec_family = "qam",
        .qam_amp_bits = 200,
        .qam_phase_bits = 0,
        .cal_mode = "auto",
        .cal_sample = 0},
       Vector::with_dim(100).codec(Codec::qam(200, 0)).calibrate(Calibrate::automatic(0))},
      {"family arguments without a family are ignored",
       {.dim = 128, .qam_amp_bits = 4, .upq_cells = 7, .upq_design = "junk"},
       Vector::with_dim(128)},
      {"qam ignores the upq arguments",
       {.dim = 128, .codec_family = "QAM", .qam_amp_bits = 4, .qam_phase_bits = 7, .upq_design = "junk"},
       Vector::with_dim(128).codec(Codec::qam(4, 7))},
      {"qam with neither bit count is 5 and 6",
       {.dim = 128, .codec_family = "qam"},
       Vector::with_dim(128).codec(Codec::qam(5, 6))},
      {"upq alone is 2048 empirical cells, and ignores the qam arguments",
       {.dim = 128, .codec_family = "upq", .qam_amp_bits = 3},
       Vector::with_dim(128).codec(Codec::upq())},
      {"upq cells with a capitalised design",
       {.dim = 128, .codec_family = "upq", .upq_cells = 1024, .upq_design = "RAYLEIGH"},
       Vector::with_dim(128).codec(Codec::upq_with(1024, db::UpqDesignSource::Rayleigh))},
      {"upq cells alone are empirical",
       {.dim = 128, .codec_family = "upq", .upq_cells = 512},
       Vector::with_dim(128).codec(Codec::upq_with(512, db::UpqDesignSource::Empirical))},
      {"a sample size without a mode is ignored", {.dim = 128, .cal_sample = 1000}, Vector::with_dim(128)},
      {"auto with a sample size",
       {.dim = 128, .cal_mode = "auto", .cal_sample = 1000},
       Vector::with_dim(128).calibrate(Calibrate::automatic(1000))},
      {"auto alone samples 50000",
       {.dim = 128, .cal_mode = "Auto"},
       Vector::with_dim(128).calibrate(Calibrate::automatic())},
      {"metric aliases", {.dim = 64, .metric = "Inner"}, Vector::with_dim(64).metric(Metric::Dot)},
      {"bound with metric then calibrate records metric",
       {.space = &kVectorSpace, .metric = "l2", .cal_mode = "auto"},
       Vector::bound(kVectorSpace).metric(Metric::L2)},
      {"bound with codec then calibrate records codec",
       {.space = &kVectorSpace, .codec_family = "upq", .cal_mode = "auto"},
       Vector::bound(kVectorSpace).codec(Codec::upq())},
      {"bound with calibrate alone records calibrate",
       {.space = &kVectorSpace, .cal_mode = "auto"},
       Vector::bound(kVectorSpace).calibrate(Calibrate::automatic())},
      {"a bound spec still parses what it drops",
       {.space = &kVectorSpace, .metric = "l2", .codec_family = "qam", .qam_amp_bits = 1},
       Error::format("Qam: specify both amp_bits and phase_bits, or neither")},
  };
  // An error row passes only when the build fails with a Format error and the same message; a
  // value row passes only on equal vectors and an equal recorded binding option.
  for (const VectorCase& c : cases) {
    Result<Vector> got = build_vector(c.args);
    if (!c.expected.ok()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().kind(), ErrorKind::Format) << c.name;
      EXPECT_EQ(got.error().message(), c.expected.error().message()) << c.name;
      continue;
    }
    // The failure helper prints the builder's message, so a wrong rejection shows why it was
    // rejected.
    ASSERT_TRUE(got.ok()) << c.name << ": " << failure(got);
    EXPECT_EQ(got.value(), c.expected.value()) << c.name;
    // Compared separately, so a bound row must also record the same option as its expected value.
    EXPECT_EQ(got.value().configured_on_binding(), c.expected.value().configured_on_binding()) << c.name;
  }
  // The recorded option of the three bound rows, spelled out.
  VectorArgs metric_first{.space = &kVectorSpace, .metric = "dot", .codec_family = "qam", .cal_mode = "auto"};
  // With metric, codec and calibrate all given to a bound spec, metric is the option recorded; the
  // bound rows above show codec taking priority over calibrate in the same way.
  EXPECT_EQ(build_vector(metric_first).value().configured_on_binding(), db::BindingOption::Metric);
}

// A 3 x 2 sample as rows {1, 2}, {3, 4}, {5, 6}.
const float kRowMajor[] = {1, 2, 3, 4, 5, 6};
// The same six values stored column by column: column 0 is 1, 3, 5 and column 1 is 2, 4, 6.
const float kColumnMajor[] = {1, 3, 5, 2, 4, 6};

// Strides are in bytes, so a 3 x 2 row-major float array has strides 8 and 4. The contiguity flags
// and the aligned flag are set as the caller says.
F32Layout layout(const float* data, ptrdiff_t rows, ptrdiff_t cols, ptrdiff_t row_stride, ptrdiff_t col_stride, bool c,
                 bool f) {
  F32Layout l;
  l.ndim = 2;
  l.shape[0] = rows;
  l.shape[1] = cols;
  l.strides[0] = row_stride;
  l.strides[1] = col_stride;
  l.data = reinterpret_cast<const char*>(data);
  l.c_contiguous = c;
  l.f_contiguous = f;
  l.aligned = true;
  return l;
}

// A dim-2 vector calibrated "now" on the given sample, with no other option.
Result<Vector> now_with(const F32Layout* sample) {
  return build_vector(VectorArgs{.dim = 2, .cal_mode = "now", .cal_vectors = sample});
}

TEST(BuildVector, NowCopiesRowsInRowOrderFromEitherLayout) {
  const std::vector<std::vector<float>> rows = {{1, 2}, {3, 4}, {5, 6}};
  const Vector expected = Vector::with_dim(2).calibrate(Calibrate::now(rows));
  // Row-major: the next row is 8 bytes on (two floats) and the next column 4 bytes.
  F32Layout c = layout(kRowMajor, 3, 2, 8, 4, true, false);
  // Column-major: the next row is 4 bytes on and the next column 12 bytes (three floats). Both
  // layouts must yield rows {1, 2}, {3, 4}, {5, 6}.
  F32Layout f = layout(kColumnMajor, 3, 2, 4, 12, false, true);
  EXPECT_EQ(now_with(&c).value(), expected);
  EXPECT_EQ(now_with(&f).value(), expected);

  // Zero rows give no rows, whatever the flags.
  F32Layout empty = layout(nullptr, 0, 2, 8, 4, false, false);
  EXPECT_EQ(now_with(&empty).value(), Vector::with_dim(2).calibrate(Calibrate::now({})));

  // Every second row of a larger array: neither layout.
  F32Layout strided = layout(kRowMajor, 2, 2, 16, 4, false, false);
  EXPECT_EQ(now_with(&strided).error().message(), "Now: sample must be a C-contiguous float32 2-D array");
  // A copy of the good row-major layout with only the aligned flag cleared; it gets the same
  // refusal.
  F32Layout misaligned = c;
  misaligned.aligned = false;
  EXPECT_EQ(now_with(&misaligned).error().message(), "Now: sample must be a C-contiguous float32 2-D array");

  // The sample is ignored, bad layout and all, without "now".
  VectorArgs ignored{.dim = 2, .cal_mode = "auto", .cal_vectors = &strided};
  EXPECT_EQ(build_vector(ignored).value(), Vector::with_dim(2).calibrate(Calibrate::automatic()));
  // With no calibrate mode left, the vector has no calibration at all.
  ignored.cal_mode.reset();
  EXPECT_EQ(build_vector(ignored).value(), Vector::with_dim(2));
  // And "now" ignores a sample size.
  VectorArgs sized{.dim = 2, .cal_mode = "now", .cal_sample = 9, .cal_vectors = &c};
  EXPECT_EQ(build_vector(sized).value(), expected);
}

// The source holds a bound text, a vector calibrated on a copied sample and a bound vector with a
// metric, so each copy must carry samples and bound spaces.
TEST(SchemaToEngine, ACopySharesNothingWithItsSource) {
  F32Layout c = layout(kRowMajor, 3, 2, 8, 4, true, false);
  db::Schema source;
  source.text("body", db::Text::bound(kTextSpace));
  source.vector("dense", build_vector(VectorArgs{.dim = 2, .cal_mode = "now", .cal_vectors = &c}).value());
  source.vector("shared", build_vector(VectorArgs{.space = &kVectorSpace, .metric = "dot"}).value());
  db::Schema first = schema_to_engine(source);
  db::Schema second = schema_to_engine(source);
  EXPECT_EQ(first, source);
  EXPECT_EQ(second, first);
  // Changing a copy leaves the source and the other copy as they were.
  first.text("extra", db::Text::english());
  EXPECT_EQ(second, source);
  // Different name buffers show that the copy owns its own string data instead of pointing into
  // the source's.
  EXPECT_NE(first.fields().front().name.data(), source.fields().front().name.data());
}

}  // namespace
}  // namespace zorbet::py
