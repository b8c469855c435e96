#include "entry_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zorbet::py {
namespace {

// What one entry was given: a text when `floats` is empty and `text` is
// not, a vector otherwise.
struct Given {
  uint8_t tag;
  std::string field;
  std::string text;
  std::vector<float> floats;
};

void append(EntryLog& log, const Given& g) {
  if (g.floats.empty()) {
    log.append(g.tag, g.field, g.text.size(), [&](char* out) { std::memcpy(out, g.text.data(), g.text.size()); });
  } else {
    log.append(g.tag, g.field, g.floats.size() * sizeof(float),
               [&](char* out) { std::memcpy(out, g.floats.data(), g.floats.size() * sizeof(float)); });
  }
}

void expect_entries(const EntryLog& log, const std::vector<Given>& given) {
  ASSERT_EQ(log.count(), given.size());
  size_t i = 0;
  for (const EntryLog::Entry entry : log) {
    ASSERT_LT(i, given.size());
    const Given& g = given[i++];
    EXPECT_EQ(entry.tag, g.tag);
    EXPECT_EQ(entry.field, g.field);
    if (g.floats.empty()) {
      EXPECT_EQ(entry.value, g.text);
    } else {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(entry.value.data()) % alignof(float), 0u);
      EXPECT_EQ(std::vector<float>(entry.floats().begin(), entry.floats().end()), g.floats);
    }
  }
  EXPECT_EQ(i, given.size());
}

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Odd field and text lengths between the vectors, empty fields and values,
// and enough bytes that the buffer moves several times.
std::vector<Given> mixed_entries(size_t n, float seed) {
  std::vector<Given> given;
  for (size_t i = 0; i < n; ++i) {
    const auto tag = static_cast<uint8_t>(i % 3);
    std::string field = i % 5 == 0 ? std::string() : "f" + std::string(i % 7, 'x');
    if (i % 2 == 0) {
      given.push_back({tag, field, std::string(i * 37 % 301, static_cast<char>('a' + i % 26)), {}});
    } else {
      given.push_back({tag, field, "", ramp(1 + i * 13 % 384, seed + static_cast<float>(i))});
    }
  }
  return given;
}

TEST(EntryLog, EntriesComeBackInCallOrderThroughEveryMove) {
  EntryLog empty;
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_TRUE(empty.begin() == empty.end());

  for (size_t n : {1u, 2u, 40u}) {
    SCOPED_TRACE(n);
    EntryLog log;
    const std::vector<Given> given = mixed_entries(n, 0.5f);
    std::vector<Given> so_far;
    for (const Given& g : given) {
      append(log, g);
      so_far.push_back(g);
      expect_entries(log, so_far);
    }
  }
  // An empty text is an entry like any other.
  EntryLog log;
  append(log, {7, "", "", {}});
  expect_entries(log, {{7, "", "", {}}});
}

// Buffers pass from dropped logs to new ones: what a new log holds is its
// own, whatever buffer it was given.
TEST(EntryLog, BuffersHandedOnCarryNothingAcross) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<EntryLog>> dropped;
    for (int i = 0; i < 6; ++i) {
      dropped.push_back(std::make_unique<EntryLog>());
      for (const Given& g : mixed_entries(static_cast<size_t>(3 + i * 5), 100.0f * static_cast<float>(i))) {
        append(*dropped.back(), g);
      }
    }
    dropped.clear();

    std::vector<std::unique_ptr<EntryLog>> live;
    std::vector<std::vector<Given>> expected;
    for (int i = 0; i < 6; ++i) {
      live.push_back(std::make_unique<EntryLog>());
      EXPECT_EQ(live.back()->count(), 0u);
      EXPECT_TRUE(live.back()->begin() == live.back()->end());
      expected.push_back(mixed_entries(static_cast<size_t>(1 + i * 3), -7.0f * static_cast<float>(i + 1)));
      for (const Given& g : expected.back()) append(*live.back(), g);
    }
    for (size_t i = 0; i < live.size(); ++i) expect_entries(*live[i], expected[i]);
  }
}

}  // namespace
}  // namespace zorbet::py
