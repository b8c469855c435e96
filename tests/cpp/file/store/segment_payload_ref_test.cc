/*
 * Tests read_payload_ref, which serves a byte range of one payload segment using a file
 * descriptor, a segment reference and a VerifiedSegmentSet that callers keep across calls.
 * PayloadFile writes one 1000-byte payload as segment 4, either plain or zstd, and each test then
 * damages the file, the segment reference or the requested range. The tests fix which refusal each
 * kind of damage gets, and they show that a reference with zero id, length and checksum still has
 * its id, type, size and range checked. They also show that a segment recorded in the set is not
 * hashed again, while a zstd segment is still decoded on every read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "file/store/segment_io.h"
#include "file/store/segment_zstd.h"
#include "support/segment_test_util.h"

namespace zorbet {
namespace {

using namespace test;

// ---------------------------------------------------------------- read_payload_ref

struct PayloadFile {
  MemFile file;
  Bytes payload = random_bytes(1000, 5);
  SegmentRef ref;
  // The zstd writer returns a result whose root is the reference, while the plain writer returns
  // the reference itself; the trailing 3 is passed only on the zstd path.
  explicit PayloadFile(bool zstd) {
    // The 33 filler bytes written first mean the segment does not start at file offset zero, so
    // offsets inside the segment differ from file offsets.
    file.set_image(Bytes(33, 0x11));
    ref = zstd ? write_zstd_segment_bytes(file.fd(), 4, SegmentType::Payload, 2, payload, 3).value().root
               : write_segment_bytes(file.fd(), 4, SegmentType::Payload, 2, payload).value();
  }
  // Copies payload[off, off + len), the bytes a correct read must return; callers must keep off +
  // len within 1000.
  Bytes slice(uint64_t off, uint64_t len) const {
    return Bytes(payload.begin() + static_cast<ptrdiff_t>(off), payload.begin() + static_cast<ptrdiff_t>(off + len));
  }
};

TEST(SegmentPayloadRef, RangesUpToTheEndAreServedOneMoreIsRefused) {
  for (bool zstd : {false, true}) {
    SCOPED_TRACE(zstd ? "zstd" : "plain");
    const std::string past =
        zstd ? "payload ref exceeds segment uncompressed length" : "payload ref exceeds segment length";
    struct Case {
      uint64_t off, len;
      bool ok;
    };
    // The accepted ranges all end at or before byte 1000, including empty ranges at 0 and at 1000;
    // 998 + 3 = 1001, 0 + 1001 and an empty range starting at 1001 each lie past the end, and for
    // zstd the message names the uncompressed length.
    const Case cases[] = {{0, 1000, true}, {997, 3, true},  {1000, 0, true}, {0, 0, true},
                          {998, 3, false}, {0, 1001, false}, {1001, 0, false}};
    for (const Case& c : cases) {
      // Each case gets a fresh file and set, so no case sees a verification recorded by another.
      PayloadFile p(zstd);
      VerifiedSegmentSet set;
      auto r = read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, c.off, c.len}, set);
      std::string label = std::to_string(c.off) + "+" + std::to_string(c.len);
      if (c.ok) {
        ASSERT_TRUE(r.ok()) << label << ": " << r.error().to_string();
        EXPECT_EQ(*r, p.slice(c.off, c.len)) << label;
      } else {
        expect_error(r, ErrorKind::Integrity, past, label);
      }
    }
    PayloadFile p(zstd);
    VerifiedSegmentSet set;
    // 2 + (2^64 - 2) wraps to 0 in 64 bits, and that is reported as a Format overflow rather than
    // as a range exceeding the 1000 bytes.
    expect_error(read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 2, kU64Max - 1}, set), ErrorKind::Format,
                 "payload ref range overflow", "overflow");
  }
}

TEST(SegmentPayloadRef, ReferenceAndHeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(PayloadFile&, SegmentRef&, PayloadRef&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  // Overwrites a little-endian 64-bit header field at the given distance from the segment start.
  auto set64 = [](PayloadFile& p, uint64_t at, uint64_t v) {
    std::array<uint8_t, 8> b;
    store_le64(b.data(), v);
    p.file.patch(p.ref.offset + at, b);
  };
  const Case cases[] = {
      {"header decode", [](PayloadFile& p, auto&, auto&) { p.file.patch(p.ref.offset, as_bytes("XBSG")); },
       ErrorKind::Format, "segment magic mismatch"},
      {"header past end of file", [](PayloadFile&, SegmentRef& s, auto&) { s.offset = 5000; }, ErrorKind::Io,
       "failed to fill whole buffer"},
      {"payload ref id", [](PayloadFile&, auto&, PayloadRef& r) { r.segment_id = 5; }, ErrorKind::Integrity,
       "payload segment id mismatch"},
      // The segment reference's own id is not what is compared.
      {"non-payload type", [](PayloadFile& p, auto&, auto&) {
         uint8_t b[2];
         store_le16(b, 25);
         // Header offset 6 holds the 16-bit segment type, and 25 is not the payload type.
         p.file.patch(p.ref.offset + 6, b);
       }, ErrorKind::Integrity, "payload ref points to non-payload segment"},
      {"checksum", [](PayloadFile&, SegmentRef& s, auto&) { s.checksum[0] ^= 0x80; }, ErrorKind::Integrity,
       "payload segment checksum mismatch"},
      {"ref shorter than header", [](PayloadFile&, SegmentRef& s, auto&) { s.length = 75; }, ErrorKind::Integrity,
       "payload segment ref shorter than header"},
      {"length disagrees", [](PayloadFile&, SegmentRef& s, auto&) { s.length += 1; }, ErrorKind::Integrity,
       "payload segment length disagrees with registry"},
      {"file truncated", [](PayloadFile& p, auto&, auto&) { p.file.truncate(p.ref.offset + p.ref.length - 1); },
       ErrorKind::Integrity, "payload segment length exceeds file size"},
      {"extent overflow", [set64](PayloadFile& p, SegmentRef& s, auto&) {
         // Offsets 28 and 36 hold 64-bit header fields (28 is the uncompressed length, as the zstd
         // test shows); pushing both near 2^64 makes the segment's extent overflow.
         set64(p, 28, kU64Max - 80);
         set64(p, 36, kU64Max - 80);
         // With the reference length zeroed, no comparison against the reference's length is what
         // fails, so the header's overflow is what gets reported.
         s.length = 0;
       }, ErrorKind::Format, "payload segment extent overflow"},
      {"lz4", [](PayloadFile& p, auto&, auto&) {
         uint8_t b[2];
         store_le16(b, 2);
         // Offset 24 holds the compression code; code 2 is recognized as LZ4 and refused as
         // Unsupported rather than as corrupt.
         p.file.patch(p.ref.offset + 24, b);
       }, ErrorKind::Unsupported,
       "segment is LZ4-compressed; this build only decodes zstd (wire code 2 is reserved but unimplemented)"},
      {"stored bytes", [](PayloadFile& p, auto&, auto&) { p.file.patch(p.ref.offset + 76 + 500, as_bytes("\xff")); },
       ErrorKind::Integrity, "payload segment wire bytes checksum mismatch"},
  };
  // Every case starts from a plain segment and the valid range 10 + 20, so only its own mutation
  // can make the read fail.
  for (const Case& c : cases) {
    PayloadFile p(false);
    SegmentRef seg = p.ref;
    PayloadRef pref{4, 10, 20};
    c.mutate(p, seg, pref);
    VerifiedSegmentSet set;
    expect_error(read_payload_ref(p.file.fd(), seg, pref, set), c.kind, c.message, c.name);
    // A failed read must not record segment 4 as verified.
    EXPECT_EQ(set.size(), 0u) << c.name;
  }
}

TEST(SegmentPayloadRef, UnrecordedReferenceStillChecksIdTypeSizeAndRange) {
  // Keeps only the offset and zeroes id, length and checksum, giving the reference the test name
  // calls unrecorded.
  auto unrecorded = [](const SegmentRef& r) { return SegmentRef{0, r.offset, 0, Digest32{}}; };
  {
    PayloadFile p(false);
    VerifiedSegmentSet set;
    auto r = read_payload_ref(p.file.fd(), unrecorded(p.ref), PayloadRef{4, 5, 6}, set);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, p.slice(5, 6));
  }
  struct Case {
    const char* name;
    std::function<void(PayloadFile&, PayloadRef&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"id", [](PayloadFile&, PayloadRef& r) { r.segment_id = 99; }, ErrorKind::Integrity,
       "payload segment id mismatch"},
      {"type", [](PayloadFile& p, PayloadRef&) {
         uint8_t b[2];
         store_le16(b, 2);
         // Type 2 is also not the payload type.
         p.file.patch(p.ref.offset + 6, b);
       }, ErrorKind::Integrity, "payload ref points to non-payload segment"},
      {"file size", [](PayloadFile& p, PayloadRef&) { p.file.truncate(p.ref.offset + 100); }, ErrorKind::Integrity,
       "payload segment length exceeds file size"},
      {"range", [](PayloadFile&, PayloadRef& r) { r.length = 1000; }, ErrorKind::Integrity,
       "payload ref exceeds segment length"},
  };
  // Without a recorded length or checksum, the id is still compared with the header, and the type
  // is still checked. After truncation, the 100 bytes left cannot hold the 76-byte header plus the
  // payload. The range 5 + 1000 also runs past the 1000 payload bytes.
  for (const Case& c : cases) {
    PayloadFile p(false);
    PayloadRef pref{4, 5, 6};
    c.mutate(p, pref);
    VerifiedSegmentSet set;
    expect_error(read_payload_ref(p.file.fd(), unrecorded(p.ref), pref, set), c.kind, c.message, c.name);
  }
}

TEST(SegmentPayloadRef, VerifiedSegmentIsNotHashedAgain) {
  PayloadFile p(false);
  VerifiedSegmentSet set;
  // The first read hashes the stored bytes and records id 4 in the set.
  auto first = read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 0, 8}, set);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(set.contains(4));

  // Corrupt the stored bytes behind the engine's back. A reader that still
  // hashed would now refuse; the verified one serves the range as it is.
  p.file.patch(p.ref.offset + 76 + 2, as_bytes("\x7f\x7f"));
  auto second = read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 0, 8}, set);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // The expected bytes are the original slice with payload bytes 2 and 3 as patched.
  Bytes expected = p.slice(0, 8);
  expected[2] = expected[3] = 0x7f;
  EXPECT_EQ(*second, expected);

  // Another engine (a fresh set) hashes and sees the damage.
  VerifiedSegmentSet fresh;
  expect_error(read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 0, 8}, fresh), ErrorKind::Integrity,
               "payload segment wire bytes checksum mismatch", "fresh set");
  // A failed check leaves the fresh set without id 4.
  EXPECT_FALSE(fresh.contains(4));
}

TEST(SegmentPayloadRef, ZstdSegmentIsHashedOnceAndDecodedEveryTime) {
  PayloadFile p(true);
  VerifiedSegmentSet set;
  // Both reads decode the stream, but the set shows the hash was accepted and recorded.
  for (int i = 0; i < 2; ++i) {
    auto r = read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 100, 50}, set);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, p.slice(100, 50));
  }
  EXPECT_TRUE(set.contains(4));

  std::array<uint8_t, 8> len;
  store_le64(len.data(), 999);
  // The uncompressed length is rewritten after id 4 is recorded, so no hash catches it. Decoding
  // still compares the 1000 bytes it actually produces with the header on every call, so both 999
  // and 1001 are refused.
  p.file.patch(p.ref.offset + 28, len);
  expect_error(read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 0, 10}, set), ErrorKind::Integrity,
               "zstd decompressed length 1000 does not match header.uncompressed_length 999", "one less");
  store_le64(len.data(), 1001);
  p.file.patch(p.ref.offset + 28, len);
  expect_error(read_payload_ref(p.file.fd(), p.ref, PayloadRef{4, 0, 10}, set), ErrorKind::Integrity,
               "zstd decompressed length 1000 does not match header.uncompressed_length 1001", "one more");
}

TEST(SegmentPayloadRef, ZeroHeaderChecksumIsNeverHashed) {
  MemFile f;
  SegmentHeader h;
  h.segment_id = 12;
  h.uncompressed_length = 4;
  // keep_checksum leaves the header checksum at its default value, and the assertion confirms the
  // returned reference carries Digest32{}.
  SegmentRef ref = append_raw(f.fd(), h, as_bytes("abcd"), /*keep_checksum=*/true);
  ASSERT_EQ(ref.checksum, Digest32{});
  VerifiedSegmentSet set;
  for (int i = 0; i < 2; ++i) {
    // Range 1 + 2 of "abcd" is "bc"; reading twice shows that neither read depends on a recorded
    // verification.
    auto r = read_payload_ref(f.fd(), ref, PayloadRef{12, 1, 2}, set);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, (Bytes{'b', 'c'}));
  }
  EXPECT_EQ(set.size(), 0u);  // nothing hashed, nothing recorded
}

TEST(SegmentPayloadRef, VerifyOnceDirectly) {
  const Bytes bytes = {1, 2, 3};
  const Digest32 good = blake3(bytes);
  VerifiedSegmentSet set;

  // A default digest accepts any bytes and records nothing.
  EXPECT_TRUE(verify_payload_segment_once(1, Digest32{}, as_bytes("anything"), set).ok());
  EXPECT_FALSE(set.contains(1));

  expect_error(verify_payload_segment_once(2, good, as_bytes("xyz"), set), ErrorKind::Integrity,
               "payload segment wire bytes checksum mismatch", "mismatch");
  EXPECT_FALSE(set.contains(2));

  // Only a matching hash records the id; after that the recorded id alone decides, so mismatching
  // bytes pass and the set still holds one entry.
  EXPECT_TRUE(verify_payload_segment_once(2, good, bytes, set).ok());
  EXPECT_TRUE(set.contains(2));
  EXPECT_TRUE(verify_payload_segment_once(2, good, as_bytes("xyz"), set).ok());  // already verified
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace zorbet
