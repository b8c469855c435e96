// The truncation sweep of a decoder that reads a body in fixed-size steps:
// every prefix of a sound body is refused, as Format, with a message that
// names the first read the prefix cannot complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet::test {

// One read of a decoder: `size` bytes at offset `at`.
struct BodyRead {
  size_t at;
  size_t size;
};

// Decodes the prefixes of `body` from `from` bytes up to one byte short of
// the whole; each must fail as Format with `message(read, len)`, where
// `read` is the first of `reads` (in reading order) that `len` bytes do not
// hold.
template <class Decode>
void expect_every_truncation_names_its_read(const Bytes& body, size_t from, const std::vector<BodyRead>& reads,
                                            Decode decode,
                                            const std::function<std::string(const BodyRead&, size_t)>& message) {
  for (size_t len = from; len < body.size(); ++len) {
    SCOPED_TRACE("cut to " + std::to_string(len));
    const BodyRead* failing = nullptr;
    for (const BodyRead& r : reads) {
      if (len < r.at + r.size) {
        failing = &r;
        break;
      }
    }
    ASSERT_NE(failing, nullptr);
    const auto got = decode(ByteSpan(body.data(), len));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Format);
    EXPECT_EQ(got.error().message(), message(*failing, len));
  }
}

}  // namespace zorbet::test
