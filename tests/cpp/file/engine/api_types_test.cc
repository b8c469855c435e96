// The text forms of VectorId and ReadVectorResult, and expect_f32.
#include "file/engine/api_types.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorbet {
namespace {

// Each case pairs the expected plain and pretty text with what the value produced; the pretty form
// puts each field and element on its own line, indented four spaces per level, and ends every item
// with a comma, while an empty list stays on one line as "[]".
TEST(ApiTypes, PlainAndPrettyTextForms) {
  struct Case {
    std::string plain;
    std::string pretty;
    std::string got_plain;
    std::string got_pretty;
  };
  const VectorId id{7};
  const ReadVectorResult floats = ReadVectorResult::f32_vector({0.5f, 1.0f});
  const ReadVectorResult bytes = ReadVectorResult::stored_bytes(Bytes{3, 7});
  const ReadVectorResult no_floats = ReadVectorResult::f32_vector({});
  const ReadVectorResult no_bytes = ReadVectorResult::stored_bytes({});
  const std::vector<Case> cases = {
      {"VectorId(7)", "VectorId(\n    7,\n)", id.to_string(), id.to_pretty_string()},
      {"VectorId(18446744073709551615)", "VectorId(\n    18446744073709551615,\n)", VectorId{UINT64_MAX}.to_string(),
       VectorId{UINT64_MAX}.to_pretty_string()},
      {"F32Vector([0.5, 1.0])", "F32Vector(\n    [\n        0.5,\n        1.0,\n    ],\n)", floats.to_string(),
       floats.to_pretty_string()},
      {"StoredBytes([3, 7])", "StoredBytes(\n    [\n        3,\n        7,\n    ],\n)", bytes.to_string(),
       bytes.to_pretty_string()},
      {"F32Vector([])", "F32Vector(\n    [],\n)", no_floats.to_string(), no_floats.to_pretty_string()},
      {"StoredBytes([])", "StoredBytes(\n    [],\n)", no_bytes.to_string(), no_bytes.to_pretty_string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got_plain, c.plain);
    EXPECT_EQ(c.got_pretty, c.pretty);
  }
}

// Each float must print as the expected text, and each finite one must parse back through strtof
// to the same value, so the text is the shortest that round-trips. Whole numbers keep ".0"; the
// switch to exponent form shows in 1e-4 printing as "0.0001" but 9.9e-5 as "9.9e-5", and 1e15
// printing in full but 1e16 as "1e16".
TEST(ApiTypes, FloatsReadBackFromTheirShortestText) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},         {-0.0f, "-0.0"},
      {1.0f, "1.0"},         {-2.5f, "-2.5"},
      {0.1f, "0.1"},         {1.0f / 3.0f, "0.33333334"},
      {1e-4f, "0.0001"},     {9.9e-5f, "9.9e-5"},
      {1e16f, "1e16"},       {1e15f, "1000000000000000.0"},
      {-1.5e-7f, "-1.5e-7"}, {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},     {inf, "inf"},
      {-inf, "-inf"},        {std::nanf(""), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_text(value), text) << value;
    // Non-finite values are only checked as text, since NaN never compares equal to itself.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    }
  }
}

TEST(ApiTypes, ExpectF32) {
  auto values = ReadVectorResult::f32_vector({1.5f, -2.0f}).expect_f32();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (std::vector<float>{1.5f, -2.0f}));
  // A vector of dimension 0 is still an F32Vector.
  auto empty = ReadVectorResult::f32_vector({}).expect_f32();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // expect_f32 on the StoredBytes variant gives an error of bug kind whose message names the
  // variant it got.
  auto stop = ReadVectorResult::stored_bytes(Bytes{1}).expect_f32();
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(stop.error().is_bug());
  EXPECT_EQ(stop.error().message(), "BUG: ReadVectorResult::expect_f32: got StoredBytes variant");
}

}  // namespace
}  // namespace zorbet
