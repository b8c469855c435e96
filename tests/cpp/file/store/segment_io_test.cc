/*
 * Exercises writing and reading segments in a file. The write helpers append a 76-byte header and
 * the stored payload, plain or zstd-compressed, at the file's end, and return a reference or a
 * catalog row. read_segment_at reads and checks a segment through the file descriptor.
 * mmap_segment_payload hands out the stored bytes from a mapping after checking range and header
 * against the reference, without hashing. mmap_verified_segment_payload also hashes the payload
 * when a VerifiedSegmentSet lacks the id and records intact ids there; the set is also tested
 * alone and across threads, while in-memory files and a fault layer inject write failures, patches
 * and truncations.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/sys_io.h"
#include "file/store/segment_io.h"
#include "file/store/segment_zstd.h"
#include "support/fault_layer.h"
#include "support/segment_test_util.h"

namespace zorbet {
namespace {

using namespace test;

// ---------------------------------------------------------------- writing

TEST(SegmentWrite, RoundTripsPlainZstdAndEmpty) {
  struct Case {
    const char* name;
    Bytes payload;
    bool zstd;
  };
  // Covers empty, five-byte and 300 KiB random payloads in both plain and zstd form.
  const Case cases[] = {
      {"plain", Bytes{'h', 'e', 'l', 'l', 'o'}, false},
      {"plain empty", Bytes{}, false},
      {"plain 300 KiB", random_bytes(300 * 1024, 1), false},
      {"zstd", Bytes{'h', 'e', 'l', 'l', 'o'}, true},
      {"zstd empty", Bytes{}, true},
      {"zstd 300 KiB", random_bytes(300 * 1024, 2), true},
  };
  MemFile f;
  f.set_image(Bytes(4096, 0xEE));  // segments follow whatever is in the file
  // Ids count up from 1, so each case's segment is told apart by its id.
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each segment must land exactly at the previous end of file, after the 4096 junk bytes and
    // the earlier cases.
    uint64_t before = f.size();
    auto row = c.zstd ? write_zstd_segment_bytes(f.fd(), id, SegmentType::Payload, 3, c.payload, kPayloadZstdLevel)
                      : write_plain_segment_row(f.fd(), id, SegmentType::Metadata, 3, c.payload);
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    const Result<SegmentRef> ref = row->root;
    EXPECT_EQ(ref->segment_id, id);
    EXPECT_EQ(ref->offset, before);
    EXPECT_EQ(f.size(), before + ref->length);
    Bytes stored = f.image();
    // Dropping everything up to the end of this segment's header leaves only its stored payload,
    // because it is the last thing appended.
    stored.erase(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(before + 76));
    EXPECT_EQ(ref->checksum, blake3(stored));  // checksum of the stored (compressed) bytes
    // Only a plain segment stores the payload verbatim; a zstd one stores a frame.
    if (!c.zstd) {
      EXPECT_EQ(stored, c.payload);
    }
    // The returned row is the one the registry would build by hashing the
    // stored bytes again.
    auto rebuilt = c.zstd ? SegmentCatalogEntry::for_compressed(id, 3, stored, c.payload.size(), *ref)
                          : SegmentCatalogEntry::for_plain(id, SegmentType::Metadata, 3, stored, *ref);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
    EXPECT_EQ(*row, *rebuilt);
    // check_root must accept the row exactly as the writer returned it.
    EXPECT_TRUE(SegmentCatalogEntry::check_root(*row).ok());

    // std::nullopt skips the type check; the later read passes the type the case wrote, so a
    // matching type is accepted.
    auto read = read_segment_at(f.fd(), *ref, std::nullopt);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->payload, c.payload);
    EXPECT_EQ(read->header.segment_id, id);
    EXPECT_EQ(read->header.item_count, 3u);
    // uncompressed_length is the caller's payload size and payload_length is what is on disk; for
    // plain segments they are equal.
    EXPECT_EQ(read->header.uncompressed_length, c.payload.size());
    EXPECT_EQ(read->header.payload_length, stored.size());
    EXPECT_EQ(read->header.compression, c.zstd ? SegmentCompression::Zstd : SegmentCompression::None);
    SegmentType own_type = c.zstd ? SegmentType::Payload : SegmentType::Metadata;
    EXPECT_TRUE(read_segment_at(f.fd(), *ref, own_type).ok());
    ++id;
  }
}

// An empty payload still costs a full header: the reference spans 76 bytes at offset 0 and carries
// the BLAKE3 hash of zero bytes.
TEST(SegmentWrite, EmptyPayloadIsBareHeaderWithChecksumOfNothing) {
  MemFile f;
  auto ref = write_segment_bytes(f.fd(), 42, SegmentType::Postings, 0, {});
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->offset, 0u);
  EXPECT_EQ(ref->length, 76u);
  EXPECT_EQ(f.size(), 76u);
  EXPECT_EQ(ref->checksum, blake3(ByteSpan{}));
  auto read = read_segment_at(f.fd(), *ref, SegmentType::Postings);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->payload.empty());
}

// A failed append is not rolled back. The header already written stays in the file, and the next
// segment is placed after it and found through its reference.
TEST(SegmentWrite, FailedAppendLeavesBytesAndNextAppendFollowsThem) {
  struct Case {
    const char* name;
    int errnum;
    std::string message;
  };
  // ENOSPC keeps its errno; a write that accepts zero bytes becomes an Io error with errno 0 and
  // its own message.
  const Case cases[] = {
      {"ENOSPC", ENOSPC, Error::io(ENOSPC).message()},
      {"zero-byte write", 0, "failed to write whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile f;
    {
      // The header goes through, the payload write fails.
      test::FaultLayer faults;
      // limit(0) models the zero-byte write, fail(errnum) a write that fails with that errno.
      faults.at(test::Call::Write, 1, c.errnum == 0 ? test::Fault::limit(0) : test::Fault::fail(c.errnum));
      auto r = write_segment_bytes(f.fd(), 1, SegmentType::Payload, 1, as_bytes("payload"));
      expect_error(r, ErrorKind::Io, c.message, c.name);
      if (!r.ok()) {
        EXPECT_EQ(r.error().io_errno(), c.errnum);
      }
    }
    EXPECT_EQ(f.size(), 76u);  // the header stays, unreferenced
    auto next = write_segment_bytes(f.fd(), 2, SegmentType::Payload, 1, as_bytes("next"));
    ASSERT_TRUE(next.ok());
    // The next append starts at the current end of file, right after the orphaned header.
    EXPECT_EQ(next->offset, 76u);
    EXPECT_TRUE(read_segment_at(f.fd(), *next, SegmentType::Payload).ok());
  }
}

// ---------------------------------------------------------------- read_segment_at

// A file with junk, a plain "hello" Payload segment (id 7) at offset 10, junk.
struct Fixture {
  MemFile file;
  // Reference from the write: offset 10 and length 81, which is the 76-byte header plus "hello".
  SegmentRef ref;
  Fixture() {
    file.set_image(Bytes(10, 0xAB));
    ref = write_segment_bytes(file.fd(), 7, SegmentType::Payload, 1, as_bytes("hello")).value();
  }
  // Writes a little-endian field relative to the segment start, behind the writer's back, so the
  // header no longer matches what was written.
  void set16(uint64_t at, uint16_t v) {
    uint8_t b[2];
    store_le16(b, v);
    file.patch(ref.offset + at, b);
  }
  void set64(uint64_t at, uint64_t v) {
    uint8_t b[8];
    store_le64(b, v);
    file.patch(ref.offset + at, b);
  }
};

// Each case changes the file, the reference or the type asked for. Header decode refusals are
// Format; disagreement between header, reference, file size or payload is Integrity; a short
// header read is Io; LZ4 is Unsupported.
TEST(SegmentReadAt, EveryCorruptionHasItsKindAndMessage) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, SegmentRef&, std::optional<SegmentType>&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"magic", [](Fixture& x, auto&, auto&) { x.file.patch(x.ref.offset, as_bytes("ZBSH")); }, ErrorKind::Format,
       "segment magic mismatch"},
      {"reserved before version",
       [](Fixture& x, auto&, auto&) {
         // Reserved is made nonzero together with a bad version; the reserved message wins, so
         // reserved is checked first.
         x.set16(26, 1);
         x.set16(4, 3);
       },
       ErrorKind::Format, "segment reserved field must be zero"},
      {"version", [](Fixture& x, auto&, auto&) { x.set16(4, 2); }, ErrorKind::Format, "unsupported segment version: 2"},
      {"type code 11", [](Fixture& x, auto&, auto&) { x.set16(6, 11); }, ErrorKind::Format,
       "unknown segment type: 0x000b"},
      {"compression code 3", [](Fixture& x, auto&, auto&) { x.set16(24, 3); }, ErrorKind::Format,
       "unknown compression code: 3"},
      {"lengths mismatch", [](Fixture& x, auto&, auto&) { x.set64(28, 4); }, ErrorKind::Format,
       "uncompressed length must equal payload length when compression is None: 4 != 5"},
      {"id", [](Fixture&, SegmentRef& r, auto&) { r.segment_id = 8; }, ErrorKind::Integrity, "segment id mismatch"},
      {"checksum", [](Fixture&, SegmentRef& r, auto&) { r.checksum[31] ^= 1; }, ErrorKind::Integrity,
       "segment root checksum mismatch"},
      {"length one more", [](Fixture&, SegmentRef& r, auto&) { r.length += 1; }, ErrorKind::Integrity,
       "segment root length mismatch"},
      {"length 0", [](Fixture&, SegmentRef& r, auto&) { r.length = 0; }, ErrorKind::Integrity,
       "segment root length mismatch"},
      {"type", [](Fixture&, auto&, std::optional<SegmentType>& t) { t = SegmentType::Metadata; }, ErrorKind::Integrity,
       "segment type mismatch: expected Metadata, got Payload"},
      {"type asked is unknown", [](Fixture&, auto&, std::optional<SegmentType>& t) { t = SegmentType{11}; },
       ErrorKind::Integrity, "segment type mismatch: expected 0x000b, got Payload"},
      {"file ends inside header", [](Fixture& x, auto&, auto&) { x.file.truncate(x.ref.offset + 75); }, ErrorKind::Io,
       "failed to fill whole buffer"},
      {"header past end of file", [](Fixture&, SegmentRef& r, auto&) { r.offset = 1u << 20; }, ErrorKind::Io,
       "failed to fill whole buffer"},
      {"file ends inside payload", [](Fixture& x, auto&, auto&) { x.file.truncate(x.ref.offset + 80); },
       ErrorKind::Integrity, "segment payload length exceeds file size"},
      {"payload checksum", [](Fixture& x, auto&, auto&) { x.file.patch(x.ref.offset + 76, as_bytes("j")); },
       ErrorKind::Integrity, "segment payload checksum mismatch"},
      {"lz4", [](Fixture& x, auto&, auto&) { x.set16(24, 2); }, ErrorKind::Unsupported,
       "segment is LZ4-compressed; this build only decodes zstd (wire code 2 is reserved but unimplemented)"},
      // A plain segment relabelled zstd: the bytes are not a zstd frame.
      {"not zstd", [](Fixture& x, auto&, auto&) { x.set16(24, 1); }, ErrorKind::Format,
       "zstd decode failed: Unknown frame descriptor"},
  };
  // A fresh fixture per case, so every case starts from the intact segment and the Payload type.
  for (const Case& c : cases) {
    Fixture x;
    SegmentRef ref = x.ref;
    std::optional<SegmentType> expected = SegmentType::Payload;
    c.mutate(x, ref, expected);
    expect_error(read_segment_at(x.file.fd(), ref, expected), c.kind, c.message, c.name);
  }
}

TEST(SegmentReadAt, HostilePayloadLengthIsRefusedBeforeAnyBufferIsSized) {
  // Header, reference and checksum all agree on a payload far larger than the
  // file; a reader that sized its buffer first would try to allocate it.
  for (uint64_t claimed : {uint64_t{1} << 40, kU64Max - 76}) {
    MemFile f;
    SegmentHeader h;
    h.segment_id = 5;
    // uncompressed_length equals the claim, so the None rule still holds after payload_length is
    // patched and only the file-size check is left to refuse.
    h.uncompressed_length = claimed;
    SegmentRef ref = append_raw(f.fd(), h, as_bytes("tiny"));
    std::array<uint8_t, 8> len;
    store_le64(len.data(), claimed);
    // Offset 36 is payload_length; the segment starts at file offset 0, so header offsets are file
    // offsets here.
    f.patch(36, len);
    // The reference agrees too, so the root length check passes; for kU64Max - 76 the sum is
    // kU64Max, with no wrap.
    ref.length = claimed + 76;
    expect_error(read_segment_at(f.fd(), ref, std::nullopt), ErrorKind::Integrity,
                 "segment payload length exceeds file size", std::to_string(claimed));
  }
  // payload_length + 76 wraps to 75: the reference cannot be made to match.
  MemFile f;
  SegmentHeader h;
  h.segment_id = 5;
  h.uncompressed_length = kU64Max;
  SegmentRef ref = append_raw(f.fd(), h, as_bytes("tiny"));
  std::array<uint8_t, 8> len;
  store_le64(len.data(), kU64Max);
  f.patch(36, len);
  // kU64Max + 76 wraps to 75 in 64 bits, which a wrapping comparison would accept.
  ref.length = 75;
  expect_error(read_segment_at(f.fd(), ref, std::nullopt), ErrorKind::Integrity, "segment root length mismatch",
               "wrap");
}

// The frame is intact and matches its checksum, and only the declared uncompressed length is
// wrong, so the error comes from comparing the decoded size with it.
TEST(SegmentReadAt, ZstdStreamMustDecodeToTheDeclaredLength) {
  const Bytes payload = random_bytes(100000, 3);
  struct Case {
    const char* name;
    uint64_t declared;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"one more declared", 100001, ErrorKind::Integrity,
       "zstd decompressed length 100000 does not match header.uncompressed_length 100001"},
      {"one less declared", 99999, ErrorKind::Integrity,
       "zstd decompressed length 100000 does not match header.uncompressed_length 99999"},
      {"nothing declared", 0, ErrorKind::Integrity,
       "zstd decompressed length 100000 does not match header.uncompressed_length 0"},
      {"huge declared", uint64_t{1} << 50, ErrorKind::Integrity,
       "zstd decompressed length 100000 does not match header.uncompressed_length 1125899906842624"},
  };
  for (const Case& c : cases) {
    MemFile f;
    SegmentRef ref = write_zstd_segment_bytes(f.fd(), 9, SegmentType::Payload, 1, payload, 3).value().root;
    std::array<uint8_t, 8> len;
    store_le64(len.data(), c.declared);
    f.patch(ref.offset + 28, len);  // not covered by the checksum
    expect_error(read_segment_at(f.fd(), ref, SegmentType::Payload), c.kind, c.message, c.name);
  }
}

// Each stored blob passes the header and checksum checks and is refused by the zstd decoder as a
// Format error.
TEST(SegmentReadAt, ZstdStreamCutShortOrTrailedByGarbage) {
  Bytes frame = zstd_encode(random_bytes(5000, 4), 3).value();
  struct Case {
    const char* name;
    Bytes stored;
    std::string message;
  };
  // Dropping the last 3 bytes leaves an incomplete frame.
  Bytes cut(frame.begin(), frame.end() - 3);
  Bytes trailed = frame;
  // Two trailing bytes that do not start a valid frame.
  trailed.push_back(0x00);
  trailed.push_back(0x01);
  Bytes two = frame;
  // Two copies of the same frame, back to back.
  two.insert(two.end(), frame.begin(), frame.end());
  const Case cases[] = {
      {"cut short", cut, "zstd decode failed: stream ends inside a frame"},
      {"empty", Bytes{}, "zstd decode failed: stream ends inside a frame"},
      {"trailing garbage", trailed, "zstd decode failed: Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    MemFile f;
    SegmentHeader h;
    h.segment_id = 3;
    h.compression = SegmentCompression::Zstd;
    h.uncompressed_length = 5000;
    SegmentRef ref = append_raw(f.fd(), h, c.stored);
    expect_error(read_segment_at(f.fd(), ref, std::nullopt), ErrorKind::Format, c.message, c.name);
  }
  // Two whole frames are one stream of twice the bytes.
  MemFile f;
  SegmentHeader h;
  h.segment_id = 3;
  h.compression = SegmentCompression::Zstd;
  // 10000 is two frames of 5000 each; stopping after the first frame would fail the length check
  // shown above.
  h.uncompressed_length = 10000;
  SegmentRef ref = append_raw(f.fd(), h, two);
  auto r = read_segment_at(f.fd(), ref, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The expected content is rebuilt from seed 4, so the comparison relies on random_bytes giving
  // the same bytes for the same seed.
  Bytes once = random_bytes(5000, 4);
  Bytes twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(r->payload, twice);
}

// ---------------------------------------------------------------- mmap_segment_payload

TEST(SegmentMmap, ServesStoredBytesWithoutHashingOrDecoding) {
  MemFile f;
  f.set_image(Bytes(10, 0));
  // A plain segment at offset 10, after ten zero bytes, with a zstd VectorData segment appended
  // right after it.
  SegmentRef plain = write_segment_bytes(f.fd(), 7, SegmentType::Payload, 1, as_bytes("hello")).value();
  Bytes big = random_bytes(4000, 6);
  SegmentCatalogEntry z_row = write_zstd_segment_bytes(f.fd(), 8, SegmentType::VectorData, 1, big, 3).value();
  EXPECT_EQ(z_row.segment_type, SegmentType::VectorData);  // the row keeps the type written
  SegmentRef z = z_row.root;

  // A real read-only map of the file, as the engine has it.
  uint64_t size = f.size();
  // MAP_SHARED, so patches made later through the descriptor show up in the mapping.
  void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd(), 0);
  ASSERT_NE(m, MAP_FAILED);
  ByteSpan map(static_cast<const uint8_t*>(m), size);

  auto r = mmap_segment_payload(map, plain, SegmentType::Payload);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(Bytes(r->begin(), r->end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(r->data(), map.data() + plain.offset + 76);  // borrowed, not copied

  auto rz = mmap_segment_payload(map, z, SegmentType::VectorData);
  ASSERT_TRUE(rz.ok()) << rz.error().to_string();
  EXPECT_EQ(rz->size(), z.length - 76);  // the compressed bytes, as stored
  // The returned bytes hash to the reference checksum, so that checksum covers the stored bytes,
  // not the decompressed ones.
  EXPECT_EQ(blake3(*rz), z.checksum);

  // Damage to the payload is not looked for.
  f.patch(plain.offset + 76, as_bytes("J"));
  auto damaged = mmap_segment_payload(map, plain, SegmentType::Payload);
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ((*damaged)[0], 'J');
  munmap(m, size);
}

// Cases run on copies of the 91-byte image and the good reference. An offset of kU64Max - 50 plus
// length 81 overflows, and dropping the last byte leaves the segment ending past a 90-byte map.
// Messages carry the mmap_segment_payload prefix except for overflow, short length, header decode
// and id.
TEST(SegmentMmap, ReferenceChecksInOrder) {
  MemFile f;
  f.set_image(Bytes(10, 0));
  const SegmentRef good = write_segment_bytes(f.fd(), 7, SegmentType::Payload, 1, as_bytes("hello")).value();
  const Bytes image = f.image();  // 91 bytes: the segment spans 10..91

  struct Case {
    const char* name;
    std::function<void(Bytes&, SegmentRef&, SegmentType&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"range overflow", [](Bytes&, SegmentRef& r, auto&) { r.offset = kU64Max - 50; }, ErrorKind::Format,
       "segment range overflow"},
      {"past map end", [](Bytes& m, auto&, auto&) { m.pop_back(); }, ErrorKind::Integrity,
       "mmap_segment_payload: segment 7 (10..91) past mmap end (90)"},
      {"shorter than header", [](Bytes&, SegmentRef& r, auto&) { r.length = 75; }, ErrorKind::Format,
       "segment shorter than its header"},
      {"header decode", [](Bytes& m, auto&, auto&) { m[10 + 26] = 1; }, ErrorKind::Format,
       "segment reserved field must be zero"},
      {"a code no kind has", [](Bytes&, auto&, SegmentType& t) { t = SegmentType{0}; }, ErrorKind::Integrity,
       "mmap_segment_payload: segment 7 type mismatch (expected 0x0000, got Payload)"},
      {"type", [](Bytes&, auto&, SegmentType& t) { t = SegmentType::Metadata; }, ErrorKind::Integrity,
       "mmap_segment_payload: segment 7 type mismatch (expected Metadata, got Payload)"},
      {"type before id",
       [](Bytes&, SegmentRef& r, SegmentType& t) {
         // A wrong type and a wrong id together: the type mismatch is reported, naming the
         // reference's id 9, so the type is checked before the id.
         t = SegmentType::FrameCatalog;
         r.segment_id = 9;
       },
       ErrorKind::Integrity, "mmap_segment_payload: segment 9 type mismatch (expected FrameCatalog, got Payload)"},
      {"id", [](Bytes&, SegmentRef& r, auto&) { r.segment_id = 9; }, ErrorKind::Integrity, "segment id mismatch"},
      {"checksum", [](Bytes&, SegmentRef& r, auto&) { r.checksum[5] ^= 1; }, ErrorKind::Integrity,
       "mmap_segment_payload: segment header checksum disagrees with registry"},
      {"length", [](Bytes&, SegmentRef& r, auto&) { r.length -= 1; }, ErrorKind::Integrity,
       "mmap_segment_payload: payload length mismatch"},
  };
  for (const Case& c : cases) {
    // Copies, so each case mutates only its own map and reference.
    Bytes map = image;
    SegmentRef ref = good;
    SegmentType expected = SegmentType::Payload;
    c.mutate(map, ref, expected);
    expect_error(mmap_segment_payload(map, ref, expected), c.kind, c.message, c.name);
  }
}

// The verified read hashes a segment the first time the set lacks it: a
// damaged payload is refused naming the segment and is not recorded, so
// every later read refuses it too; an intact one is recorded, and later
// reads only look the id up (damage after that is not looked for). A large
// segment is hashed on the worker pool with the same result.
TEST(SegmentMmap, VerifiedReadHashesOncePerSetAndNamesADamagedSegment) {
  const Bytes small = random_bytes(300, 11);
  const Bytes large = random_bytes((size_t{1} << 20) * 5 + 123, 12);  // several pieces of the pool's hash
  // Both sizes must behave the same way through every step below.
  for (const Bytes* payload : {&small, &large}) {
    SCOPED_TRACE(payload->size());
    MemFile f;
    f.set_image(Bytes(10, 0));
    const SegmentRef ref = write_segment_bytes(f.fd(), 21, SegmentType::VectorData, 1, *payload).value();
    const Bytes image = f.image();
    Bytes damaged = image;
    // Flips one bit in the middle of the stored payload while header and reference stay intact, so
    // only hashing can find it.
    damaged[ref.offset + 76 + payload->size() / 2] ^= 0x20;
    // The message carries the caller's label, the type, the id and the offset of the segment.
    const std::string named = "read_vector: VectorData segment 21 at offset 10 is damaged: payload checksum mismatch";

    VerifiedSegmentSet set;
    // Two rounds show a refusal is not remembered: the id stays absent, so the second read hashes
    // again and refuses again.
    for (int round = 0; round < 2; ++round) {
      auto refused = mmap_verified_segment_payload(damaged, ref, SegmentType::VectorData, set, "read_vector");
      expect_error(refused, ErrorKind::Integrity, named, "damaged");
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().is_damage());
      ASSERT_TRUE(refused.error().segment().has_value());
      EXPECT_EQ(refused.error().segment()->segment_id, 21u);
      EXPECT_EQ(refused.error().segment()->offset, 10u);
      EXPECT_FALSE(set.contains(21));
    }
    auto intact = mmap_verified_segment_payload(image, ref, SegmentType::VectorData, set, "read_vector");
    ASSERT_TRUE(intact.ok()) << intact.error().to_string();
    EXPECT_EQ(intact->data(), image.data() + ref.offset + 76);  // borrowed, not copied
    EXPECT_TRUE(set.contains(21));
    // Once verified, the set answers: nothing is hashed again.
    auto trusted = mmap_verified_segment_payload(damaged, ref, SegmentType::VectorData, set, "read_vector");
    ASSERT_TRUE(trusted.ok());
    // The header checks still come first.
    expect_error(mmap_verified_segment_payload(image, ref, SegmentType::Metadata, set, "read_vector"),
                 ErrorKind::Integrity,
                 "mmap_segment_payload: segment 21 type mismatch (expected Metadata, got VectorData)", "type");
  }
}

// The verified set answers for ids in its chunks and past them alike, each
// id counted once, and readers on other threads see what was inserted.
TEST(VerifiedSegments, HoldsEveryIdInsertedAndNoOther) {
  constexpr uint64_t kChunk = VerifiedSegmentSet::kChunkIds;
  constexpr uint64_t kDense = VerifiedSegmentSet::kDenseIds;
  // Ids on both sides of 64, kChunkIds and kDenseIds, plus the extremes UINT64_MAX and 0.
  const uint64_t ids[] = {1, 63, 64, kChunk - 1, kChunk, kChunk + 1, kDense - 1, kDense, kDense + 1, UINT64_MAX, 0};
  VerifiedSegmentSet set;
  size_t inserted = 0;
  for (const uint64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(set.contains(id));
    set.insert(id);
    // A repeated insert must not change the size.
    set.insert(id);
    EXPECT_TRUE(set.contains(id));
    EXPECT_EQ(set.size(), ++inserted);
  }
  // Neighbours of each id stay out.
  for (const uint64_t id :
       std::vector<uint64_t>{2, 62, 65, kChunk - 2, kChunk + 2, kDense - 2, kDense + 2, UINT64_MAX - 1}) {
    EXPECT_FALSE(set.contains(id)) << id;
  }

  // Inserts on one thread while others look up: every reader ends up
  // seeing every id.
  VerifiedSegmentSet shared;
  // Three chunks' worth of ids, so inserts cross chunk boundaries while readers look up.
  constexpr uint64_t kIds = 3 * kChunk;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // Counts each time a reader sees a later id without an earlier one.
  std::atomic<uint64_t> seen_in_order_fault{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Ids are inserted ascending: once a later one is seen, every
        // earlier one must be.
        for (uint64_t id = kIds; id-- > 1;) {
          if (shared.contains(id)) {
            // id / 2 + 1 lies in 1..id, so it was inserted no later than id and must be visible
            // once id is.
            if (!shared.contains(id / 2 + 1)) seen_in_order_fault.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  // Ids 1..kIds-1 go in ascending order, which the readers' check depends on.
  for (uint64_t id = 1; id < kIds; ++id) shared.insert(id);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(seen_in_order_fault.load(), 0u);
  // kIds - 1 ids, because 0 is never inserted into this set.
  EXPECT_EQ(shared.size(), kIds - 1);
  // After the join, every inserted id must be present.
  for (uint64_t id = 1; id < kIds; ++id) ASSERT_TRUE(shared.contains(id)) << id;
}

}  // namespace
}  // namespace zorbet
