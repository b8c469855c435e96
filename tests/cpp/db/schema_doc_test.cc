// Schema documents: the text written for each kind of field, byte for
// byte; the parser's outcome for every shape of text it must tell apart;
// and the decoders of a field's options.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/schema_doc.h"
#include "db/schema_doc_text.h"

namespace zorbet::db {
namespace {

// The exact text for a 384-dimensional vector with defaults (cosine, QAM 5/6, automatic
// calibration on 50000 samples) plus an English "body", under collection "news". Top-level keys
// come in a fixed order, and the keys inside spec objects are sorted.
const char kWorkedExample[] =
    R"({"zorbet_schema":1,"fields":[{"name":"body","kind":"text","space":"~auto/news/body","spec":{"lang":"english"}},)"
    R"({"name":"dense","kind":"vector","space":"~auto/news/dense","spec":{"calibrate":{"mode":"auto","sample":50000},)"
    R"("codec":{"amp_bits":5,"family":"qam","phase_bits":6},"dim":384,"metric":"cosine"}}]})";

// Yields an error for unusable text, nullopt for text that is not a version-1 schema, and a
// document otherwise.
Result<std::optional<SchemaDoc>> parse(std::string_view text) { return parse_schema_doc(as_bytes(text)); }

// Converts the schema to documents, with automatic spaces named "~auto/<collection>/<field>", then
// to text. A failure yields an empty string plus a test failure.
std::string encode_schema(std::string_view collection, const Schema& schema) {
  Result<SchemaDoc> doc = schema_to_docs(collection, schema.fields());
  EXPECT_TRUE(doc.ok()) << doc.error().to_string();
  Result<std::string> text = encode_schema_doc(*doc);
  EXPECT_TRUE(text.ok()) << text.error().to_string();
  return text.ok() ? *text : std::string();
}

// Eight dimensions in 4 pairs of 2. The per-pair sigmas are 0.25, 0.75, 1.25 and 1.75. The
// calibration id bytes run 0xA0..0xBF, which is why the hex below contains "a0a1a2".
QamLloydMaxParams valid_qam_params() {
  QamLloydMaxParams p;
  p.dimension = 8;
  p.num_pairs = 4;
  p.block_size = 2;
  p.seed = 0x0123456789ABCDEFull;
  p.amp_bits = 5;
  p.phase_bits = 6;
  for (uint32_t i = 0; i < 4; ++i) p.sigma_per_pair.push_back(0.25f + 0.5f * static_cast<float>(i));
  for (size_t i = 0; i < 32; ++i) p.calibration_id[i] = static_cast<uint8_t>(0xA0 + i);
  return p;
}

TEST(SchemaDocWriter, WorkedExampleByteForByteAndBack) {
  Schema schema;
  schema.text("body", Text::english());
  schema.vector("dense", Vector::with_dim(384));
  const std::string text = encode_schema("news", schema);
  // Compared byte for byte, so key order and number formatting are part of the format.
  EXPECT_EQ(text, kWorkedExample);

  Result<std::optional<SchemaDoc>> back = parse(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_TRUE(back->has_value());
  // Parsing the written text gives back the same documents the schema produced.
  EXPECT_EQ(**back, *schema_to_docs("news", schema.fields()));
  EXPECT_EQ(TextSpecDoc::decode((*back)->fields[0]), TextSpecDoc{"english"});
  EXPECT_EQ(VectorSpecDoc::decode((*back)->fields[1]),
            (VectorSpecDoc{384, "cosine", CodecDoc{CodecDoc::Qam{5, 6}}, CalibrateDoc{CalibrateDoc::Auto{50000}}}));
  // The library's own parser reads the text as the same JSON.
  EXPECT_EQ(nlohmann::json::parse(text)["fields"][1]["spec"], (*back)->fields[1].options);
}

// One field each; the text between the brackets of "fields".
TEST(SchemaDocWriter, EachFormOfFieldIsWrittenAsStated) {
  // A named 128-dimensional vector space that the first case binds to.
  const Space shared_emb{"shared_emb", SpaceKind::vector(128)};
  struct Case {
    const char* what;
    Schema schema;
    const char* field_text;
  };
  // A bound field writes the bound space and a null spec, dropping any metric or codec set on it.
  // Automatic fields write their spec. UPQ defaults to 2048 empirical cells. "now" calibration
  // writes only its mode.
  const Case cases[] = {
      {"bound vector, options applied to it are not written",
       Schema().vector("dense", Vector::bound(shared_emb).metric(Metric::Dot).codec(Codec::upq())),
       R"({"name":"dense","kind":"vector","space":"shared_emb","spec":null})"},
      {"bound text", Schema().text("body", Text::bound(Space{"shared_text", SpaceKind::text()})),
       R"({"name":"body","kind":"text","space":"shared_text","spec":null})"},
      {"raw text", Schema().text("body", Text::with_lang(Lang::Raw)),
       R"({"name":"body","kind":"text","space":"~auto/c/body","spec":{"lang":"raw"}})"},
      {"UPQ with the default budget",
       Schema().vector("v", Vector::with_dim(64).codec(Codec::upq()).calibrate(Calibrate::automatic(0))),
       R"({"name":"v","kind":"vector","space":"~auto/c/v","spec":{"calibrate":{"mode":"auto","sample":0},)"
       R"("codec":{"cells":2048,"design":"empirical","family":"upq"},"dim":64,"metric":"cosine"}})"},
      {"rayleigh UPQ, L2, calibrated now (rows not written)",
       Schema().vector("v", Vector::with_dim(64)
                                .metric(Metric::L2)
                                .codec(Codec::upq_with(256, UpqDesignSource::Rayleigh))
                                .calibrate(Calibrate::now({{1.0f, 2.0f}, {3.0f, 4.0f}}))),
       R"({"name":"v","kind":"vector","space":"~auto/c/v","spec":{"calibrate":{"mode":"now"},)"
       R"("codec":{"cells":256,"design":"rayleigh","family":"upq"},"dim":64,"metric":"l2"}})"},
      {"dot metric, QAM 4/4", Schema().vector("v", Vector::with_dim(128).metric(Metric::Dot).codec(Codec::qam(4, 4))),
       R"({"name":"v","kind":"vector","space":"~auto/c/v","spec":{"calibrate":{"mode":"auto","sample":50000},)"
       R"("codec":{"amp_bits":4,"family":"qam","phase_bits":4},"dim":128,"metric":"dot"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode_schema("c", c.schema);
    // Every case shares the same wrapper around its single field.
    EXPECT_EQ(text, std::string(R"({"zorbet_schema":1,"fields":[)") + c.field_text + "]}");
    Result<std::optional<SchemaDoc>> back = parse(text);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, *schema_to_docs("c", c.schema.fields()));
  }
}

TEST(SchemaDocWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // A collection name holding a quote and a slash names its spaces with
  // them; the quote is escaped, the slash is not.
  const std::string field = "q\"b\\s\bt\tn\nf\fr\r\x01\x1f/\xC3\xA9\x7f";
  const std::string text = encode_schema("a/b\"c", Schema().text(field, Text::english()));
  const std::string name_text = R"("q\"b\\s\bt\tn\nf\fr\r\u0001\u001f/)"
                                "\xC3\xA9\x7f\"";
  // substr(1) drops the opening quote, so the space continues after "~auto/a/b\"c/" with the
  // escaped field name.
  EXPECT_EQ(text, R"({"zorbet_schema":1,"fields":[{"name":)" + name_text + R"(,"kind":"text","space":"~auto/a/b\"c/)" +
                      name_text.substr(1) + R"(,"spec":{"lang":"english"}}]})");
  Result<std::optional<SchemaDoc>> back = parse(text);
  ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().to_string());
  EXPECT_EQ((*back)->fields[0].name, field);
  // Parsing undoes every escape, giving back the original bytes.
  EXPECT_EQ((*back)->fields[0].space, "~auto/a/b\"c/" + field);
}

TEST(SchemaDocWriter, PrebuiltCodecAsLowercaseHexOfItsBody) {
  const QamLloydMaxParams params = valid_qam_params();
  // The expected hex is the encoding of exactly these params.
  const Bytes body = params.encode().value();
  Schema schema;
  schema.vector("v", Vector::with_dim(8).codec(Codec::prebuilt(params)));
  Result<SchemaDoc> doc = schema_to_docs("c", schema.fields());
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  std::optional<VectorSpecDoc> spec = VectorSpecDoc::decode(doc->fields[0]);
  ASSERT_TRUE(spec.has_value());
  // nullptr, and so a failed ASSERT below, unless the codec was written as prebuilt.
  const auto* prebuilt = std::get_if<CodecDoc::Prebuilt>(&spec->codec.choice);
  ASSERT_NE(prebuilt, nullptr);
  EXPECT_EQ(prebuilt->params_family, "qam_lloyd_max");
  // Two hex digits per byte.
  ASSERT_EQ(prebuilt->params_hex.size(), 2 * body.size());
  EXPECT_EQ(prebuilt->params_hex.substr(0, 8), "5a42514c");  // "ZBQL"
  EXPECT_EQ(prebuilt->params_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(prebuilt->params_hex.find("a0a1a2"), std::string::npos);  // the calibration id, lowercase
  // The calibration is written although a prebuilt codec does not use it.
  EXPECT_EQ(spec->calibrate, CalibrateDoc{CalibrateDoc::Auto{50000}});

  const std::string text = encode_schema_doc(*doc).value();
  // Inside the codec object the keys come as family, params_family, params_hex.
  EXPECT_NE(text.find(R"("codec":{"family":"prebuilt","params_family":"qam_lloyd_max","params_hex":")" +
                      prebuilt->params_hex + "\"}"),
            std::string::npos);
  EXPECT_EQ(**parse(text), *doc);
}

TEST(SchemaDocWriter, PrebuiltThatFailsToEncodeReturnsItsError) {
  QamLloydMaxParams bad = valid_qam_params();
  // amp_bits 9 makes the params fail to encode.
  bad.amp_bits = 9;
  const Error expected = CodecParams(bad).encode().error();
  Result<SchemaDoc> doc = schema_to_docs(
      "c", Schema().text("t", Text::english()).vector("v", Vector::with_dim(8).codec(Codec::prebuilt(bad))).fields());
  ASSERT_FALSE(doc.ok());
  // The conversion returns the encoding's own error, even with a valid text field before it.
  EXPECT_EQ(doc.error(), expected);
  EXPECT_EQ(doc.error().kind(), ErrorKind::Format);
}

// Where the bad bytes sit. "a\xFF" fails at byte 1. The collection "c\xC3" makes the space
// "~auto/c\xC3/f", whose cut-short sequence starts at byte 7, right after the 7 bytes of
// "~auto/c".
TEST(SchemaDocWriter, RefusesAStringThatIsNotUtf8) {
  struct Case {
    const char* what;
    std::string collection;
    std::string field;
    std::string message;
  };
  const Case cases[] = {
      {"field name", "c", "a\xFF", "schema doc encode: the name of field 0 is not valid UTF-8 (at byte 1)"},
      {"collection name in the space", "c\xC3", "f",
       "schema doc encode: the space of field 0 is not valid UTF-8 (at byte 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SchemaDoc> doc = schema_to_docs(c.collection, Schema().text(c.field, Text::english()).fields());
    // The conversion accepts non-UTF-8; only encoding checks it.
    ASSERT_TRUE(doc.ok());
    Result<std::string> text = encode_schema_doc(*doc);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), Error::format(c.message));
  }
  SchemaDoc doc;
  // The bad byte sits inside a string of the options object, and the error names the options
  // object.
  doc.fields.push_back(FieldDoc{"f", "text", "s", nlohmann::json::object({{"lang", "\xFE"}})});
  EXPECT_EQ(encode_schema_doc(doc).error(),
            Error::format("schema doc encode: the options object of field 0 is not valid UTF-8 (at byte 0)"));
}

// Doc and Nothing both parse successfully, with and without a document. InvalidJson and Malformed
// are both Format errors and differ only in the message prefix.
enum class Outcome { Doc, Nothing, InvalidJson, Malformed };

// nest(3) is "[[[]]]".
std::string nest(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// deep_objects(3) traces to "{\"x\":" + "{\"x\":" + "{}" + "}}", which is {"x":{"x":{}}}, three
// levels.
std::string deep_objects(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += i + 1 < levels ? "{\"x\":" : "{}";
  return text + std::string(levels - 1, '}');
}

std::string with_fields(const std::string& fields) { return R"({"zorbet_schema":1,"fields":)" + fields + "}"; }

// Each row: the text, the outcome, and for errors the exact description
// after the prefix (or, with a trailing '*', its start).
TEST(SchemaDocParser, OutcomeAndMessageOfEveryShape) {
  const std::string good_field = R"({"name":"a","kind":"text","space":"s"})";
  struct Case {
    const char* what;
    std::string text;
    Outcome outcome;
    std::string description;
  };
  // The version must be an unsigned 32-bit integer. Any other version, or none, gives Nothing
  // whatever follows. A top-level array is read by position: [1] is version 1 without fields.
  // "{\"x\":" + nest(127) is 1 + 127 = 128 levels, the most accepted.
  const Case cases[] = {
      {"version 1 with no fields", with_fields("[]"), Outcome::Doc, ""},
      {"version 1.0", R"({"zorbet_schema":1.0,"fields":[]})", Outcome::InvalidJson,
       "key `zorbet_schema`: expected an unsigned 32-bit integer, found the number 1.0 at line 1 column 18"},
      {"version beyond 32 bits", R"({"zorbet_schema":4294967297})", Outcome::InvalidJson,
       "key `zorbet_schema`: expected an unsigned 32-bit integer, found the number 4294967297 at line 1 column 18"},
      {"negative version", R"({"zorbet_schema":-1})", Outcome::InvalidJson,
       "key `zorbet_schema`: expected an unsigned 32-bit integer, found the number -1 at line 1 column 18"},
      {"version as a string", R"({"zorbet_schema":"1"})", Outcome::InvalidJson,
       "key `zorbet_schema`: expected an unsigned 32-bit integer, found a string at line 1 column 18"},
      {"version 2, the rest no schema at all", R"({"zorbet_schema":2,"fields":5,"x":{"y":[true,null]}})",
       Outcome::Nothing, ""},
      {"no version", R"({"fields":[]})", Outcome::Nothing, ""},
      {"version repeated", R"({"zorbet_schema":1,"zorbet_schema":1,"fields":[]})", Outcome::InvalidJson,
       "duplicate key `zorbet_schema` in struct Probe at line 1 column 19"},
      {"a second value after the document", with_fields("[]") + " {}", Outcome::InvalidJson,
       "trailing characters after the value at line 1 column 33"},
      {"fields missing", R"({"zorbet_schema":1})", Outcome::Malformed,
       "missing key `fields` in struct SchemaDoc at line 1 column 19"},
      {"fields not an array", with_fields("5"), Outcome::Malformed,
       "key `fields`: expected an array, found the number 5 at line 1 column 29"},
      {"a field not an object", with_fields("[5]"), Outcome::Malformed,
       "expected struct FieldDoc, found the number 5 at line 1 column 30"},
      {"a field's name not a string", with_fields(R"([{"name":5}])"), Outcome::Malformed,
       "key `name`: expected a string, found the number 5 at line 1 column 38"},
      {"a field without its space", with_fields(R"([{"name":"a","kind":"text"}])"), Outcome::Malformed,
       "missing key `space` in struct FieldDoc at line 1 column 55"},
      {"a repeated name", with_fields(R"([{"name":"a","name":"b","kind":"text","space":"s"}])"), Outcome::Malformed,
       "duplicate key `name` in struct FieldDoc at line 1 column 41"},
      {"extra keys are skipped",
       R"({"comment":{"a":[1]},"zorbet_schema":1,"fields":[{"name":"a","x":1,"kind":"text","space":"s"}]})",
       Outcome::Doc, ""},
      {"[1]", "[1]", Outcome::Malformed,
       "array of 1 element where struct SchemaDoc with 2 elements was expected at line 1 column 3"},
      {"[2]", "[2]", Outcome::Nothing, ""},
      {"[]", "[]", Outcome::Nothing, ""},
      {"[1,2]", "[1,2]", Outcome::InvalidJson, "array longer than struct Probe with 1 element at line 1 column 3"},
      {"short FieldDoc array", with_fields(R"([["a","text","s"]])"), Outcome::Malformed,
       "array of 3 elements where struct FieldDoc with 4 elements was expected at line 1 column 45"},
      {"long FieldDoc array", with_fields(R"([["a","text","s",null,1]])"), Outcome::Malformed,
       "array longer than struct FieldDoc with 4 elements at line 1 column 50"},
      {"positional FieldDoc", with_fields(R"([["a","text","s",{"lang":"raw"}]])"), Outcome::Doc, ""},
      {"a string at the top", R"("zorbet_schema")", Outcome::InvalidJson,
       "expected struct Probe, found a string at line 1 column 1"},
      {"empty text", "", Outcome::InvalidJson, "unexpected end of text where a value was expected at line 1 column 1"},
      {"cut short", R"({"zorbet_schema":1,)", Outcome::InvalidJson, "expected a string key at line 1 column 20"},
      {"trailing comma", with_fields("[" + good_field + ",]"), Outcome::InvalidJson, "trailing comma*"},
      {"bad UTF-8 in a skipped string", "{\"x\":\"a\xC0\xAF\"}", Outcome::InvalidJson,
       "invalid UTF-8 in a string at line 1 column 8"},
      {"a lone surrogate", R"({"x":"\ud800"})", Outcome::InvalidJson,
       "lone leading surrogate in a \\u escape at line 1 column 7"},
      {"a raw line break in a string", "{\"x\":\"a\nb\"}", Outcome::InvalidJson,
       "control character in a string at line 1 column 8"},
      {"a leading zero", R"({"zorbet_schema":01})", Outcome::InvalidJson, "leading zero in a number*"},
      {"a number out of range", R"({"x":1e400})", Outcome::InvalidJson, "number out of range at line 1 column 6"},
      {"the position counts lines", "{\n  \"zorbet_schema\": 1,\n  \"fields\": [\n    {\"name\": 5}\n  ]\n}",
       Outcome::Malformed, "key `name`: expected a string, found the number 5 at line 4 column 14"},
      {"128 levels of nesting", "{\"x\":" + nest(127) + "}", Outcome::Nothing, ""},
      {"129 levels of nesting", "{\"x\":" + nest(128) + "}", Outcome::InvalidJson,
       "nesting deeper than 128 levels at line 1 column 133"},
      {"129 levels of objects", deep_objects(129), Outcome::InvalidJson, "nesting deeper than 128 levels*"},
      {"128 levels of objects", deep_objects(128), Outcome::Nothing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<SchemaDoc>> got = parse(c.text);
    switch (c.outcome) {
      case Outcome::Doc:
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_TRUE(got->has_value());
        break;
      case Outcome::Nothing:
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_FALSE(got->has_value());
        break;
      case Outcome::InvalidJson:
      case Outcome::Malformed: {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind(), ErrorKind::Format);
        // The prefix depends only on the outcome; the description follows it.
        const std::string prefix =
            c.outcome == Outcome::InvalidJson ? "schema doc: invalid JSON: " : "schema doc: malformed v1 doc: ";
        const std::string& message = got.error().message();
        // A trailing '*' checks only the start. For "trailing comma*", the first prefix.size() +
        // 14 characters of the message must equal prefix + "trailing comma".
        if (!c.description.empty() && c.description.back() == '*') {
          EXPECT_EQ(message.substr(0, prefix.size() + c.description.size() - 1),
                    prefix + c.description.substr(0, c.description.size() - 1));
        } else {
          EXPECT_EQ(message, prefix + c.description);
        }
        break;
      }
    }
  }
}

TEST(SchemaDocParser, KeepsWhatItReadsAndLosesUnknownKeys) {
  // Keys in any order, surrounding whitespace, an unknown "kind", a positional field and extra
  // keys all parse.
  Result<std::optional<SchemaDoc>> got = parse(
      R"( {"fields":[{"space":"s","extra":[1,2],"name":"a","kind":"anything","spec":{"lang":"raw","lang":"english"}},)"
      R"(["b","vector","t",null],{"name":"c","kind":"text","space":"u"}],"zorbet_schema":1,"comment":"x"} )");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  const SchemaDoc& doc = **got;
  EXPECT_EQ(doc.zorbet_schema, 1u);
  ASSERT_EQ(doc.fields.size(), 3u);
  // "extra" is dropped and the kind "anything" is kept unchecked.
  EXPECT_EQ(doc.fields[0], (FieldDoc{"a", "anything", "s", nlohmann::json::object({{"lang", "english"}})}));
  // Inside "spec" a repeated key keeps its last value.
  EXPECT_EQ(TextSpecDoc::decode(doc.fields[0]), TextSpecDoc{"english"});
  EXPECT_EQ(doc.fields[1], (FieldDoc{"b", "vector", "t", nullptr}));
  // An absent spec is a null one.
  EXPECT_EQ(doc.fields[2], (FieldDoc{"c", "text", "u", nullptr}));
}

// A field with the given "spec" text parses; its spec decodes as stated.
TEST(SchemaDocSpecs, DecodeOrGiveNothing) {
  const std::string qam = R"({"family":"qam","amp_bits":5,"phase_bits":6})";
  const std::string auto10 = R"({"mode":"auto","sample":10})";
  auto vector_spec = [](const std::string& codec, const std::string& calibrate) {
    return R"({"dim":64,"metric":"cosine","codec":)" + codec + R"(,"calibrate":)" + calibrate + "}";
  };
  // What both the keyed and the positional vector spec below decode to.
  const VectorSpecDoc qam_auto10{64, "cosine", CodecDoc{CodecDoc::Qam{5, 6}}, CalibrateDoc{CalibrateDoc::Auto{10}}};
  struct Case {
    const char* what;
    std::string spec;
    std::optional<VectorSpecDoc> vector;
    std::optional<TextSpecDoc> text;
  };
  // Any mismatch gives nullopt rather than an error. Families are case-sensitive. cells is
  // accepted up to 2^32 - 1 and design is not checked. The prebuilt hex is kept as given,
  // uppercase included. "now" ignores a sample. A fractional dim or a negative sample is refused.
  const Case cases[] = {
      {"the number 5", "5", std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"a text spec", R"({"lang":"raw","other":1})", std::nullopt, TextSpecDoc{"raw"}},
      {"a positional text spec", R"(["english"])", std::nullopt, TextSpecDoc{"english"}},
      {"a text spec of another type", R"({"lang":1})", std::nullopt, std::nullopt},
      {"a vector spec", vector_spec(qam, auto10), qam_auto10, std::nullopt},
      {"a positional vector spec", R"([64,"cosine",["qam",5,6],["auto",10]])", qam_auto10, std::nullopt},
      {"a short positional vector spec", R"([64,"cosine",["qam",5,6]])", std::nullopt, std::nullopt},
      {"a short positional codec", R"([64,"cosine",["qam",5],["auto",10]])", std::nullopt, std::nullopt},
      {"family QAM", vector_spec(R"({"family":"QAM","amp_bits":5,"phase_bits":6})", auto10), std::nullopt,
       std::nullopt},
      {"family missing", vector_spec(R"({"amp_bits":5,"phase_bits":6})", auto10), std::nullopt, std::nullopt},
      {"amp_bits 300", vector_spec(R"({"family":"qam","amp_bits":300,"phase_bits":6})", auto10), std::nullopt,
       std::nullopt},
      {"cells beyond 32 bits", vector_spec(R"({"family":"upq","cells":4294967296,"design":"empirical"})", auto10),
       std::nullopt, std::nullopt},
      {"cells at 32 bits", vector_spec(R"({"family":"upq","cells":4294967295,"design":"x"})", auto10),
       VectorSpecDoc{64, "cosine", CodecDoc{CodecDoc::Upq{4294967295u, "x"}}, CalibrateDoc{CalibrateDoc::Auto{10}}},
       std::nullopt},
      {"a prebuilt codec", vector_spec(R"({"family":"prebuilt","params_family":"upq","params_hex":"AB"})", auto10),
       VectorSpecDoc{64, "cosine", CodecDoc{CodecDoc::Prebuilt{"upq", "AB"}}, CalibrateDoc{CalibrateDoc::Auto{10}}},
       std::nullopt},
      {"auto without its sample", vector_spec(qam, R"({"mode":"auto"})"), std::nullopt, std::nullopt},
      {"now with a sample is now", vector_spec(qam, R"({"mode":"now","sample":5})"),
       VectorSpecDoc{64, "cosine", CodecDoc{CodecDoc::Qam{5, 6}}, CalibrateDoc{CalibrateDoc::Now{}}}, std::nullopt},
      {"a fractional dim",
       R"({"dim":64.5,"metric":"cosine","codec":{"family":"qam","amp_bits":5,"phase_bits":6},)"
       R"("calibrate":{"mode":"now"}})",
       std::nullopt, std::nullopt},
      {"a negative sample", vector_spec(qam, R"({"mode":"auto","sample":-1})"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every spec sits in a field of kind "vector" and both decoders run on it, so
    // TextSpecDoc::decode does not consult the kind.
    Result<std::optional<SchemaDoc>> got =
        parse(with_fields(R"([{"name":"f","kind":"vector","space":"s","spec":)" + c.spec + "}]"));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(VectorSpecDoc::decode((*got)->fields[0]), c.vector);
    EXPECT_EQ(TextSpecDoc::decode((*got)->fields[0]), c.text);
  }
}

// Floats, negative integers and nested values inside a spec come back equal
// after a write and a second parse.
TEST(SchemaDocSpecs, AnySpecValueSurvivesWriteAndParse) {
  // Includes 2^64 - 1 and 2^64, one past the unsigned 64-bit range.
  const std::string spec =
      R"({"b":[1.0,-2,0.1,1e300,-0.0,18446744073709551615,18446744073709551616],"a":{"z":true,"y":false,"x":""}})";
  Result<std::optional<SchemaDoc>> got =
      parse(with_fields(R"([{"name":"f","kind":"k","space":"s","spec":)" + spec + "}]"));
  ASSERT_TRUE(got.ok() && got->has_value());
  const std::string text = encode_schema_doc(**got).value();
  // Object keys come back sorted. 1e300 is written as 1e+300, 1.0 stays 1.0, -0.0 keeps its sign
  // and 2^64 - 1 is exact. The value after it is not checked here.
  EXPECT_NE(text.find(R"("spec":{"a":{"x":"","y":false,"z":true},"b":[1.0,-2,0.1,1e+300,-0.0,18446744073709551615,)"),
            std::string::npos)
      << text;
  Result<std::optional<SchemaDoc>> again = parse(text);
  ASSERT_TRUE(again.ok() && again->has_value());
  // A second parse equals the first, so writing loses nothing that parsing kept.
  EXPECT_EQ(**again, **got);
}

}  // namespace
}  // namespace zorbet::db
