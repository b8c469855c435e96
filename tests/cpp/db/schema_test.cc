/*
 * Tests the field-spec builders: a Vector or Text spec is either inline, holding its own
 * parameters, or bound to a shared Space. Setters on an inline spec replace that parameter, while
 * setters on a bound spec leave the binding as it is and only record which option was set first,
 * presumably so the option can be refused later. Schema collects fields in call order and checks
 * nothing, accepting repeated or empty names and dimensions that no space takes. The file also
 * covers the "~auto/" space naming and the test that recognises such names.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/space.h"

namespace zorbet::db {
namespace {

// A fresh 128-dimension vector space each time. Bound specs are compared against it to show that
// the setters left the binding unchanged.
Space shared_vector_space() { return Space{"shared_emb", SpaceKind::vector(128)}; }

// The defaults for a new vector are: the given dimension, cosine metric, a QAM codec with 5
// amplitude and 6 phase bits, and automatic calibration over 50000 samples. No binding option is
// recorded.
TEST(VectorSpec, NewHasTheDefaultsOfEveryInlineField) {
  Vector v = Vector::with_dim(384);
  ASSERT_NE(v.as_inline(), nullptr);
  EXPECT_EQ(v.as_bound(), nullptr);
  EXPECT_EQ(v.as_inline()->dim, 384u);
  EXPECT_EQ(v.as_inline()->metric, Metric::Cosine);
  ASSERT_NE(v.as_inline()->codec.as_qam(), nullptr);
  EXPECT_EQ(v.as_inline()->codec.as_qam()->amp_bits, 5);
  EXPECT_EQ(v.as_inline()->codec.as_qam()->phase_bits, 6);
  ASSERT_NE(v.as_inline()->calibrate.as_auto(), nullptr);
  EXPECT_EQ(v.as_inline()->calibrate.as_auto()->sample, 50000u);
  EXPECT_FALSE(v.configured_on_binding().has_value());
  // Building checks nothing: a dimension no space accepts still builds.
  EXPECT_EQ(Vector::with_dim(100).as_inline()->dim, 100u);
}

TEST(VectorSpec, UpqWithoutABudgetIs2048EmpiricalCells) {
  // Calling upq() with no arguments is the same as asking for 2048 cells with an Empirical design
  // source.
  EXPECT_EQ(Codec::upq(), Codec::upq_with(2048, UpqDesignSource::Empirical));
  EXPECT_EQ(Codec::upq().as_upq()->cells, 2048u);
}

// Each case applies setters in order, then states the field it must give.
TEST(VectorSpec, SettersReplaceOnInlineAndRecordTheFirstOptionOnBound) {
  using Step = std::function<void(Vector&)>;
  // Each step applies one setter to a Vector in place, so a case can list its setters in the order
  // they run.
  const Step metric_dot = [](Vector& v) { v.metric(Metric::Dot); };
  const Step codec_upq = [](Vector& v) { v.codec(Codec::upq_with(256, UpqDesignSource::Rayleigh)); };
  const Step codec_qam44 = [](Vector& v) { v.codec(Codec::qam(4, 4)); };
  const Step auto10 = [](Vector& v) { v.calibrate(Calibrate::automatic(10)); };
  const Step now_rows = [](Vector& v) { v.calibrate(Calibrate::now({{1.0f, 2.0f}})); };

  // The inline result expected after metric_dot, codec_upq and now_rows are applied, in that
  // order, to with_dim(128).
  Vector::Inline inline_upq_rows{128, Metric::Dot, Codec::upq_with(256, UpqDesignSource::Rayleigh),
                                 Calibrate::now({{1.0f, 2.0f}})};
  struct Case {
    const char* what;
    Vector start;
    std::vector<Step> steps;
    std::optional<Vector::Inline> inline_after;  // empty: the binding must be unchanged
    // The first option set on a bound spec, whatever the later steps are. It is empty for inline
    // specs and for bound specs that had no setter applied.
    std::optional<BindingOption> recorded;
  };
  const Case cases[] = {
      {"codec then calibrate on a binding records codec",
       Vector::bound(shared_vector_space()),
       {codec_upq, auto10},
       std::nullopt,
       BindingOption::Codec},
      {"metric, codec, calibrate on a binding records metric",
       Vector::bound(shared_vector_space()),
       {metric_dot, codec_upq, auto10},
       std::nullopt,
       BindingOption::Metric},
      {"calibrate first on a binding records calibrate",
       Vector::bound(shared_vector_space()),
       {now_rows, codec_upq, metric_dot},
       std::nullopt,
       BindingOption::Calibrate},
      {"no option on a binding records nothing", Vector::bound(shared_vector_space()), {}, std::nullopt, std::nullopt},
      {"codec twice on inline keeps the second",
       Vector::with_dim(128),
       {codec_upq, codec_qam44},
       Vector::Inline{128, Metric::Cosine, Codec::qam(4, 4), Calibrate::automatic()},
       std::nullopt},
      {"every setter on inline replaces its value",
       Vector::with_dim(128),
       {metric_dot, codec_upq, now_rows},
       inline_upq_rows,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a copy, so the shared start value and the spaces in other cases are
    // untouched.
    Vector v = c.start;
    for (const Step& step : c.steps) step(v);
    EXPECT_EQ(v.configured_on_binding(), c.recorded);
    if (c.inline_after) {
      ASSERT_NE(v.as_inline(), nullptr);
      EXPECT_EQ(*v.as_inline(), *c.inline_after);
    } else {
      ASSERT_NE(v.as_bound(), nullptr);
      EXPECT_EQ(v.as_bound()->space, shared_vector_space());
    }
  }
  // These names are the text forms of the recorded options.
  EXPECT_STREQ(binding_option_name(BindingOption::Metric), "metric");
  EXPECT_STREQ(binding_option_name(BindingOption::Codec), "codec");
  EXPECT_STREQ(binding_option_name(BindingOption::Calibrate), "calibrate");
}

TEST(VectorSpec, SettersChainOnATemporary) {
  // Setters chain on a temporary and give back a Vector. A sample count of 0 is accepted as it
  // stands.
  Vector v = Vector::with_dim(64).metric(Metric::L2).codec(Codec::upq()).calibrate(Calibrate::automatic(0));
  EXPECT_EQ(*v.as_inline(), (Vector::Inline{64, Metric::L2, Codec::upq(), Calibrate::automatic(0)}));
}

TEST(TextSpec, EnglishIsTheInlineDefault) {
  // english() equals with_lang(English) and differs from Raw. A bound Text keeps the space it was
  // given and exposes no inline part.
  EXPECT_EQ(Text::english(), Text::with_lang(Lang::English));
  EXPECT_NE(Text::english(), Text::with_lang(Lang::Raw));
  Text bound = Text::bound(Space{"shared_text", SpaceKind::text()});
  EXPECT_EQ(bound.as_inline(), nullptr);
  ASSERT_NE(bound.as_bound(), nullptr);
  EXPECT_EQ(bound.as_bound()->space.name, "shared_text");
}

TEST(Schema, KeepsFieldsInCallOrderAndChecksNothing) {
  Schema s;
  s.text("body", Text::english());
  s.vector("dense", Vector::with_dim(384));
  // The repeated "body" and the empty name below are both stored without complaint.
  s.text("body", Text::with_lang(Lang::Raw));  // a repeat is refused later, at binding
  s.vector("", Vector::bound(shared_vector_space()));
  ASSERT_EQ(s.fields().size(), 4u);
  EXPECT_EQ(s.fields()[0].name, "body");
  EXPECT_EQ(s.fields()[0].spec, FieldSpec(Text::english()));
  EXPECT_EQ(s.fields()[1].spec, FieldSpec(Vector::with_dim(384)));
  EXPECT_EQ(s.fields()[2].spec, FieldSpec(Text::with_lang(Lang::Raw)));
  EXPECT_EQ(s.fields()[3].name, "");
  EXPECT_TRUE(std::holds_alternative<Vector>(s.fields()[3].spec));

  // Calls chain on a temporary Schema in the same way, and the fields keep their order.
  Schema chained = Schema().text("body", Text::english()).vector("dense", Vector::with_dim(384));
  EXPECT_EQ(chained.fields().size(), 2u);
}

TEST(Space, AutoNamesAndTheirTest) {
  // The name is "~auto/", then the collection, "/" and the field, with no escaping: the quote and
  // slash in "a/b\"c" pass straight through.
  EXPECT_EQ(auto_space_name("docs", "body"), "~auto/docs/body");
  EXPECT_EQ(auto_space_name("a/b\"c", "f"), "~auto/a/b\"c/f");
  struct Case {
    const char* name;
    bool is_auto;
  };
  // Only the full prefix "~auto/" counts: "~auto" alone, "~autox" and "auto/" do not, while
  // "~auto/" with nothing after it does.
  const Case cases[] = {{"~auto", false}, {"~auto/", true},       {"~auto/docs/emb", true},
                        {"a", false},     {"~autox/docs", false}, {"auto/docs", false}};
  for (const Case& c : cases) EXPECT_EQ(is_auto_space_name(c.name), c.is_auto) << c.name;
}

}  // namespace
}  // namespace zorbet::db
