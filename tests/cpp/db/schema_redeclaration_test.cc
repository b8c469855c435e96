// Re-declarations against a persisted schema: the count detail, the four
// member details in their order, and the options rule (options read as their
// kind's document, else compared as JSON values by kind and value).
#include "db/schema_redeclaration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorbet::db {
namespace {

using Json = nlohmann::json;

// The spec behind the default vector field. Its compact dump appears on the left of the options
// details.
const Json kAutoSpec = Json::parse(
    R"({"calibrate":{"mode":"auto","sample":50000},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine"})");

FieldDoc text_field(std::string name, std::string space = "~auto/c/body") {
  return FieldDoc{std::move(name), "text", std::move(space), Json::parse(R"({"lang":"english"})")};
}
// The name is copied, not moved, because it is read again to build the space "~auto/c/" + name.
FieldDoc vector_field(std::string name, Json spec = kAutoSpec) {
  return FieldDoc{name, "vector", "~auto/c/" + name, std::move(spec)};
}

// Each expected detail is wrapped as a schema mismatch on collection "c".
Error mismatch(const std::string& detail) { return Error::schema_mismatch("c", detail); }

TEST(CheckRedeclaration, SameFieldsAreUnchangedAndAppendedFieldsExtend) {
  const std::vector<FieldDoc> persisted = {text_field("body"), vector_field("dense")};
  // A value of true means the declaration is unchanged. false means it extends the persisted
  // fields.
  EXPECT_EQ(check_redeclaration("c", persisted, persisted).value(), true);
  std::vector<FieldDoc> longer = persisted;
  longer.push_back(vector_field("extra"));
  EXPECT_EQ(check_redeclaration("c", persisted, longer).value(), false);
  // With nothing persisted, any declared fields count as an extension, and an empty declaration
  // counts as unchanged.
  EXPECT_EQ(check_redeclaration("c", {}, longer).value(), false);
  EXPECT_EQ(check_redeclaration("c", {}, {}).value(), true);
}

TEST(CheckRedeclaration, EachDetailInItsOrder) {
  const std::vector<FieldDoc> persisted = {text_field("body"), vector_field("dense")};
  // Copies the persisted fields and applies `change` to field i only.
  auto with = [&](size_t i, auto change) {
    std::vector<FieldDoc> d = persisted;
    change(d[i]);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<FieldDoc> declared;
    std::string detail;
  };
  const Case cases[] = {
      {"fewer fields", {text_field("body")}, "re-declared with 1 field(s), but 2 are persisted"},
      {"name", with(0, [](FieldDoc& f) { f.name = "title"; }),
       "field 0 was declared as 'body', re-declared as 'title'"},
      {"kind", with(1, [](FieldDoc& f) { f.kind = "text"; }),
       "field 1 ('dense') was declared vector, re-declared as text"},
      {"space", with(1, [](FieldDoc& f) { f.space = "shared"; }),
       "field 1 ('dense') was bound to space '~auto/c/dense', re-declared on 'shared'"},
      {"options", with(1, [](FieldDoc& f) { f.options["calibrate"]["sample"] = 10; }),
       "field 1 ('dense') changed its vector options: " + kAutoSpec.dump() + " \u2192 " +
           R"({"calibrate":{"mode":"auto","sample":10},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine"})"},
      {"null on the left", with(1, [](FieldDoc& f) { f.options = nullptr; }),
       "field 1 ('dense') changed its vector options: " + kAutoSpec.dump() + " \u2192 null"},
      {"name before kind",
       with(0,
            [](FieldDoc& f) {
              // Both name and kind differ, but the name is reported because it is checked first.
              f.name = "x";
              f.kind = "vector";
            }),
       "field 0 was declared as 'body', re-declared as 'x'"},
      {"kind before space and spec",
       with(0,
            [](FieldDoc& f) {
              // Here kind, space and options all differ. The detail names only the kind.
              f.kind = "vector";
              f.space = "s";
              f.options = nullptr;
            }),
       "field 0 ('body') was declared text, re-declared as vector"},
      {"space before spec",
       with(0,
            [](FieldDoc& f) {
              // Space is checked before options, so the null options are not reported.
              f.space = "s";
              f.options = nullptr;
            }),
       "field 0 ('body') was bound to space '~auto/c/body', re-declared on 's'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_redeclaration("c", persisted, c.declared);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), mismatch(c.detail));
  }
  // A persisted null against a declared spec shows "null" on the left.
  std::vector<FieldDoc> bound = persisted;
  // The persisted side is null here, so "null" is shown on the left of the arrow.
  bound[1].options = nullptr;
  auto got = check_redeclaration("c", bound, persisted);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), mismatch("field 1 ('dense') changed its vector options: null \u2192 " + kAutoSpec.dump()));
}

TEST(CheckRedeclaration, OnlyTheFirstDifferingFieldIsReported) {
  const std::vector<FieldDoc> persisted = {text_field("body"), vector_field("dense")};
  std::vector<FieldDoc> declared = persisted;
  declared[0].name = "title";
  declared[1].space = "elsewhere";
  EXPECT_EQ(check_redeclaration("c", persisted, declared).error(),
            mismatch("field 0 was declared as 'body', re-declared as 'title'"));
  // Once field 0 matches again, field 1's space becomes the first difference.
  declared[0] = persisted[0];
  EXPECT_EQ(check_redeclaration("c", persisted, declared).error(),
            mismatch("field 1 ('dense') was bound to space '~auto/c/dense', re-declared on 'elsewhere'"));
}

// A readable vector spec is compared by what it means, not by its text: member order and unknown
// members make no difference, but a changed sample, mode, metric spelling or codec family does.
TEST(FieldSpecsEqual, VectorSpecsCompareAsRead) {
  const FieldDoc a = vector_field("v");
  struct Case {
    const char* name;
    const char* spec;
    bool equal;
  };
  const Case cases[] = {
      {"member order",
       R"({"metric":"cosine","dim":384,"codec":{"phase_bits":6,"family":"qam","amp_bits":5},"calibrate":{"sample":50000,"mode":"auto"}})",
       true},
      {"unknown members",
       R"({"calibrate":{"mode":"auto","sample":50000,"note":1},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine","x":[1]})",
       true},
      {"sample",
       R"({"calibrate":{"mode":"auto","sample":49999},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine"})",
       false},
      {"now against auto",
       R"({"calibrate":{"mode":"now"},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine"})",
       false},
      {"metric text",
       R"({"calibrate":{"mode":"auto","sample":50000},"codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"Cosine"})",
       false},
      {"codec family",
       R"({"calibrate":{"mode":"auto","sample":50000},"codec":{"cells":2048,"design":"empirical","family":"upq"},"dim":384,"metric":"cosine"})",
       false},
      {"unreadable: compared as JSON", R"({"dim":384})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked in both argument orders, so equality must not depend on which side is
    // persisted.
    FieldDoc b = vector_field("v", Json::parse(c.spec));
    // {"dim":384} cannot be read as a spec, so it is compared as JSON and differs from the full
    // spec.
    EXPECT_EQ(field_options_equal(a, b), c.equal);
    EXPECT_EQ(field_options_equal(b, a), c.equal);
  }
  const FieldDoc text_a = text_field("t");
  FieldDoc text_b = text_field("t");
  // Text options are read the same way: an unknown "note" is ignored, while another lang differs.
  text_b.options = Json::parse(R"({"note":true,"lang":"english"})");
  EXPECT_TRUE(field_options_equal(text_a, text_b));
  text_b.options = Json::parse(R"({"lang":"raw"})");
  EXPECT_FALSE(field_options_equal(text_a, text_b));
}

TEST(FieldSpecsEqual, UnreadableSpecsCompareAsJsonValuesByKind) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // An integer and a float differ even when they have the same value, as in 1 against 1.0. Object
  // keys may come in any order, but array order counts.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"1.5", "1.5", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {R"({"a":1,"b":[true,null,"x"]})", R"({"b":[true,null,"x"],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"("x")", R"("x")", true},
      {R"({"a":{"n":1}})", R"({"a":{"n":1.0}})", false},
      {"true", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    FieldDoc a{"f", "vector", "s", Json::parse(c.a)};
    FieldDoc b{"f", "vector", "s", Json::parse(c.b)};
    EXPECT_EQ(field_options_equal(a, b), c.equal);
    // The same comparison holds for a kind that is neither vector nor text.
    a.kind = b.kind = "other";
    EXPECT_EQ(field_options_equal(a, b), c.equal);
  }
  // A signed value made in code equals the unsigned one the reader makes.
  EXPECT_TRUE(json_values_equal(Json(int64_t{7}), Json::parse("7")));
  EXPECT_FALSE(json_values_equal(Json(int64_t{7}), Json(7.0)));
}

TEST(RenderFieldSpec, NullOrCompactText) {
  EXPECT_EQ(render_field_options(nullptr), "null");
  // The output is compact, with the whitespace removed.
  EXPECT_EQ(render_field_options(Json::parse(R"({ "lang" : "raw" })")), R"({"lang":"raw"})");
  // A float keeps its ".0", so 1.0 does not print like the integer 1.
  EXPECT_EQ(render_field_options(Json::parse("1.0")), "1.0");
  EXPECT_EQ(render_field_options(Json::parse(R"({"b":"\u00e9","a":"x\"y"})")), "{\"a\":\"x\\\"y\",\"b\":\"\xc3\xa9\"}");
}

// A partitioned collection declared again, against the partitions held
// under its base: the period their names show, then each time partition's
// schema; names that show no period take no part.
TEST(CheckPartitionedRedeclaration, PeriodThenSchemaOfEachTimePartition) {
  const std::vector<FieldDoc> schema = {text_field("body"), vector_field("dense")};
  const std::vector<FieldDoc> shorter = {text_field("body")};
  const std::vector<FieldDoc> other = {text_field("body"), vector_field("other")};
  struct Case {
    const char* name;
    PartitionPeriod period;
    std::vector<HeldPartition> held;
    std::vector<FieldDoc> declared;
    std::optional<Error> refused;
  };
  // In each case, `held` pairs a partition name with its persisted fields. A null pointer stands
  // for a partition without a schema document.
  const Case cases[] = {
      {"nothing held", PartitionPeriod::ByDay, {}, shorter, std::nullopt},
      {"same period and schema", PartitionPeriod::ByDay, {{"ev:2026-01-01", &schema}}, schema, std::nullopt},
      {"appended field", PartitionPeriod::ByDay, {{"ev:2026-01-01", &shorter}}, schema, std::nullopt},
      {"days re-declared by month",
       PartitionPeriod::ByMonth,
       {{"ev:2026-01", &schema}, {"ev:2026-01-01", &schema}},
       schema,
       Error::schema_mismatch("ev", "its partition 'ev:2026-01-01' is by day, re-declared by month")},
      {"months re-declared by day",
       PartitionPeriod::ByDay,
       {{"ev:2026-02", &schema}},
       schema,
       Error::schema_mismatch("ev", "its partition 'ev:2026-02' is by month, re-declared by day")},
      {"a field fewer",
       PartitionPeriod::ByDay,
       {{"ev:2026-01-02", &schema}},
       shorter,
       Error::schema_mismatch("ev:2026-01-02", "re-declared with 1 field(s), but 2 are persisted")},
      {"the first partition by name is reported",
       PartitionPeriod::ByDay,
       {{"ev:2026-01-03", &schema}, {"ev:2026-01-02", &schema}},
       shorter,
       Error::schema_mismatch("ev:2026-01-02", "re-declared with 1 field(s), but 2 are persisted")},
      {"a field renamed",
       PartitionPeriod::ByDay,
       {{"ev:2026-01-01", &schema}},
       other,
       Error::schema_mismatch("ev:2026-01-01", "field 1 was declared as 'dense', re-declared as 'other'")},
      {"no schema document", PartitionPeriod::ByDay, {{"ev:2026-01-01", nullptr}}, shorter, std::nullopt},
      {"no period in the name",
       PartitionPeriod::ByMonth,
       {{"ev:notes", &shorter}, {"ev:", &shorter}, {"ev:2026-13-01-x", &shorter}},
       schema,
       std::nullopt},
      {"a custom period compares every partition",
       PartitionPeriod::Custom,
       {{"ev:notes", &schema}},
       shorter,
       Error::schema_mismatch("ev:notes", "re-declared with 1 field(s), but 2 are persisted")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Period errors name the base "ev", while schema errors name the partition. When several
    // partitions differ, the one that sorts first by name is reported, whatever order `held` lists
    // them in.
    const Status got = check_partitioned_redeclaration("ev", c.period, c.held, c.declared);
    // A case with no expected error must pass. Its error text is printed only if it does not.
    if (!c.refused) {
      EXPECT_TRUE(got.ok()) << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), *c.refused) << got.error().to_string();
  }
}

}  // namespace
}  // namespace zorbet::db
