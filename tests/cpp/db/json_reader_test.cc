/*
 * Tests JsonReader: every string escape is decoded into UTF-8, numbers keep their integer or float
 * kind, and input that is not JSON is refused with a Format error that carries its line and
 * column.
 */
#include "db/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zorbet::db {
namespace {

// Parses exactly one value and then requires the input to end, so trailing content turns a
// successfully read value into an error.
Result<nlohmann::json> value_of(std::string_view text) {
  JsonReader r(as_bytes(text));
  auto value = r.read_value();
  if (value.ok()) ZORBET_TRY(r.expect_end());
  return value;
}

TEST(JsonReader, DecodesEveryEscape) {
  auto v = value_of(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00")");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v->get<std::string>(), "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// "-0" stays unsigned. A number just past the uint64 maximum, or just below the int64 minimum,
// falls back to float instead of failing, and a fraction or an exponent always gives a float.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    nlohmann::json::value_t type;
  };
  const Case cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"-0", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551616", nlohmann::json::value_t::number_float},
      {"-9223372036854775808", nlohmann::json::value_t::number_integer},
      {"-9223372036854775809", nlohmann::json::value_t::number_float},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1E2", nlohmann::json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto v = value_of(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

// Among the refused inputs are a leading zero, a dangling sign or exponent, a lone or unpaired
// surrogate, a leading byte-order mark and single quotes. Each one must fail as Format with a
// position in its message.
TEST(JsonReader, RefusesWhatIsNotJson) {
  const char* bad[] = {"01",
                       "-",
                       "1.",
                       "1e",
                       ".5",
                       "+1",
                       "tru",
                       "nul",
                       "[1 2]",
                       "{\"a\" 1}",
                       "{1:2}",
                       "[,]",
                       "\"\\x\"",
                       "\"\\u12\"",
                       "\"\\udc00\"",
                       "\"\\ud800\\u0041\"",
                       "\xEF\xBB\xBF{}",
                       "'a'"};
  for (const char* text : bad) {
    auto v = value_of(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().kind(), ErrorKind::Format);
    EXPECT_NE(v.error().message().find(" at line 1 column "), std::string::npos) << v.error().message();
  }
}

}  // namespace
}  // namespace zorbet::db
