/*
 * Tests FileHeader's encoding and decoding of the 4096-byte header image, the
 * coordination_region_present probe, and rewrite_file_header, which rewrites a header's leading
 * 120 bytes in place. encode is compared byte for byte with an image built from literal offsets.
 * decode is checked by random round trips, by ranges it must ignore, and by the order of its
 * validity checks. The rewrite tests use a real scratch file, and the fault layer to interrupt,
 * shorten or fail its writes and seeks.
 */
#include "file/store/file_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/sys_io.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

// Every uuid and digest byte is distinct, and each 64-bit word has eight distinct bytes, so a
// misplaced or byte-swapped field fails the exact image comparison. flags keep the FileHeader
// default, under which the image carries both the coordination region and the digest.
FileHeader sample_header() {
  FileHeader h;
  for (size_t i = 0; i < h.file_uuid.size(); ++i) h.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
  h.footer_offset = 0x0102030405060708;
  h.generation = 0x1112131415161718;
  for (size_t i = 0; i < h.contract_digest.size(); ++i) h.contract_digest[i] = static_cast<uint8_t>(0xC0 + i);
  return h;
}

// On failure this records a test failure and returns an all-zero image, so the caller can keep
// running.
FileHeaderImage encode_ok(const FileHeader& h) {
  auto r = h.encode();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : FileHeaderImage{};
}

// Little-endian: byte i holds bits 8i..8i+7, so 0x0102030405060708 is written as 08 07 06 05 04 03
// 02 01.
void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(FileHeaderTest, EncodeLaysOutTheWholeImage) {
  const FileHeader h = sample_header();
  // Built from literal offsets so that a wrong constant cannot hide itself.
  Bytes want(4096, 0);
  const uint8_t head[] = {'Z', 'B', 'S', 0, 2, 0, 3, 0, 0x00, 0x10, 0, 0};
  std::memcpy(want.data(), head, sizeof head);
  std::memcpy(want.data() + 12, h.file_uuid.data(), 16);
  put64(want, 32, 0x0102030405060708);
  put64(want, 72, 0x1112131415161718);
  put64(want, 112, 0xC0);
  std::memcpy(want.data() + 128, "ZBSCOORD", 8);
  const uint8_t coord[] = {1, 0, 0, 0, 8, 0, 0, 0};
  std::memcpy(want.data() + 136, coord, sizeof coord);
  // Eight 64-byte slots starting at offset 320, each beginning with an all-ones word.
  for (size_t slot = 0; slot < 8; ++slot) put64(want, 320 + 64 * slot, ~uint64_t{0});
  // The contract digest occupies bytes 832..864.
  std::memcpy(want.data() + 832, h.contract_digest.data(), 32);

  const FileHeaderImage img = encode_ok(h);
  EXPECT_EQ(Bytes(img.begin(), img.end()), want);
}

// The flags word at 112 decides what else is written. Without FEATURE_COORDINATION_REGION, bytes
// 128..832 stay zero. Without FEATURE_CREATE_CONTRACT, bytes 832..864 stay zero. Unknown bits are
// stored as given.
TEST(FileHeaderTest, FlagsDecideRegionAndDigest) {
  FileHeader h = sample_header();
  h.flags = FEATURE_CREATE_CONTRACT | 0x1;  // no coordination region, an unknown bit kept
  FileHeaderImage img = encode_ok(h);
  for (size_t i = 128; i < 832; ++i) ASSERT_EQ(img[i], 0) << "offset " << i;
  EXPECT_EQ(img[832], h.contract_digest[0]);
  EXPECT_EQ(load_le64(img.data() + 112), FEATURE_CREATE_CONTRACT | 0x1);

  h.flags = FEATURE_COORDINATION_REGION;  // no contract digest
  img = encode_ok(h);
  for (size_t i = 832; i < 864; ++i) ASSERT_EQ(img[i], 0) << "offset " << i;
  EXPECT_EQ(std::memcmp(img.data() + 128, "ZBSCOORD", 8), 0);

  // Without the flag, decode takes a zero digest whatever bytes 832..864 hold.
  h.flags = FEATURE_CREATE_CONTRACT;
  img = encode_ok(h);
  // Changing only the stored flags leaves the digest bytes in place, which shows that decode looks
  // at the flag and not at the bytes.
  store_le64(img.data() + 112, FEATURE_COORDINATION_REGION);
  auto d = FileHeader::decode(img);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->contract_digest, Digest32{});
  EXPECT_EQ(d->flags, FEATURE_COORDINATION_REGION);
}

TEST(FileHeaderTest, DecodeRoundTripsRandomHeaders) {
  // A fixed seed keeps the random headers the same on every run.
  std::mt19937_64 rng(20240917);
  for (int i = 0; i < 300; ++i) {
    FileHeader h;
    for (auto& b : h.file_uuid) b = static_cast<uint8_t>(rng());
    h.reserved_word = static_cast<uint32_t>(rng());
    // On a separate draw, half the headers get footer offset 0 and the rest get at least 4096,
    // since encode refuses offsets 1..4095.
    h.footer_offset = (rng() & 1) ? 0 : 4096 + (rng() >> (rng() % 64));
    // 4096 plus a full 64-bit draw can wrap below 4096; such a value is set to 0.
    if (h.footer_offset < 4096) h.footer_offset = 0;
    h.generation = rng();
    h.flags = rng();
    // The digest is randomized only under the flag. Otherwise decode returns a zero digest, and
    // the round trip would fail on a non-zero one.
    if (h.flags & FEATURE_CREATE_CONTRACT) {
      for (auto& b : h.contract_digest) b = static_cast<uint8_t>(rng());
    }
    const FileHeaderImage img = encode_ok(h);
    auto d = FileHeader::decode(img);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(*d, h);
  }
}

TEST(FileHeaderTest, DecodeIgnoresRegionAndZeroRanges) {
  const FileHeader h = sample_header();
  FileHeaderImage img = encode_ok(h);
  std::mt19937_64 rng(7);
  // The gaps after the footer offset (32..40) and after the generation (72..80), everything from
  // the end of the flags at 120 up to the digest at 832, and everything after the digest.
  const std::pair<size_t, size_t> ignored[] = {{40, 72}, {80, 112}, {120, 832}, {864, 4096}};
  for (auto [from, to] : ignored) {
    for (size_t i = from; i < to; ++i) img[i] = static_cast<uint8_t>(rng());
  }
  auto d = FileHeader::decode(img);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(*d, h);
}

struct DecodeCase {
  const char* name;
  std::function<void(FileHeaderImage&)> mutate;
  const char* message;  // nullptr: must decode
};

// Each case corrupts a copy of a clean image. The pairs apply two corruptions to show which check
// runs first: magic, then the size at offset 8, then the major version at 4, then the minor
// version at 6, then the footer offset at 32. Footer offsets 1..4095 are refused, while 0, 4096
// and the maximum pass.
TEST(FileHeaderTest, DecodeChecksInOrder) {
  // Each factory returns a mutation that stores a little-endian value at a fixed offset.
  auto set16 = [](size_t at, uint16_t v) { return [=](FileHeaderImage& b) { store_le16(b.data() + at, v); }; };
  auto set32 = [](size_t at, uint32_t v) { return [=](FileHeaderImage& b) { store_le32(b.data() + at, v); }; };
  auto set64 = [](size_t at, uint64_t v) { return [=](FileHeaderImage& b) { store_le64(b.data() + at, v); }; };
  // Applies `a` and then `b` to the same image.
  auto both = [](std::function<void(FileHeaderImage&)> a, std::function<void(FileHeaderImage&)> b) {
    return [=](FileHeaderImage& img) {
      a(img);
      b(img);
    };
  };
  const char* kMajor1 =
      "unsupported format major version: 1 (binary expects 2). v1 (pre-WAL-elimination) files are not "
      "readable; see MIGRATION.md.";
  const char* kMinor2 =
      "unsupported format minor version: 2 (binary expects 3). Earlier v2.x files are not readable by a "
      "v2.3 binary; see MIGRATION.md.";
  const std::vector<DecodeCase> cases = {
      {"clean", [](auto&) {}, nullptr},
      {"magic last byte", [](auto& b) { b[3] = 1; }, "header magic mismatch"},
      {"magic first byte", [](auto& b) { b[0] = 'z'; }, "header magic mismatch"},
      {"size 4095", set32(8, 4095), "invalid header size: expected 4096, got 4095"},
      {"size 0", set32(8, 0), "invalid header size: expected 4096, got 0"},
      {"magic before size", both([](auto& b) { b[1] = 0; }, set32(8, 1)), "header magic mismatch"},
      {"size before versions", both(set32(8, 8192), set16(4, 1)), "invalid header size: expected 4096, got 8192"},
      {"major 1", set16(4, 1), kMajor1},
      {"major before minor", both(set16(4, 1), set16(6, 2)), kMajor1},
      {"minor 2", set16(6, 2), kMinor2},
      {"minor before footer offset", both(set16(6, 2), set64(32, 5)), kMinor2},
      {"footer offset 4095", set64(32, 4095), "footer offset points inside header region"},
      {"footer offset 1", set64(32, 1), "footer offset points inside header region"},
      {"footer offset 0", set64(32, 0), nullptr},
      {"footer offset 4096", set64(32, 4096), nullptr},
      {"footer offset max", set64(32, ~uint64_t{0}), nullptr},
  };
  const FileHeaderImage clean = encode_ok(sample_header());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FileHeaderImage img = clean;
    tc.mutate(img);
    auto d = FileHeader::decode(img);
    if (tc.message == nullptr) {
      EXPECT_TRUE(d.ok()) << d.error().to_string();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().kind(), ErrorKind::Format);
      EXPECT_EQ(d.error().message(), tc.message);
    }
  }
}

// encode runs the same validation as decode, so an offset of 100 fails before any image is
// produced.
TEST(FileHeaderTest, EncodeRefusesWhatValidateRefuses) {
  FileHeader h = sample_header();
  h.footer_offset = 100;
  auto r = h.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), "footer offset points inside header region");
}

// The probe needs at least 832 bytes, the tag at 128..136 intact, and the value 1 at byte 136.
TEST(FileHeaderTest, CoordinationRegionPresence) {
  FileHeader h = sample_header();
  const FileHeaderImage with = encode_ok(h);
  EXPECT_TRUE(coordination_region_present(with));
  EXPECT_TRUE(coordination_region_present(ByteSpan(with).first(832)));
  EXPECT_FALSE(coordination_region_present(ByteSpan(with).first(831)));

  FileHeaderImage v2 = with;
  v2[136] = 2;
  EXPECT_FALSE(coordination_region_present(v2));
  FileHeaderImage bad_tag = with;
  bad_tag[135] = 'X';
  EXPECT_FALSE(coordination_region_present(bad_tag));

  h.flags = FEATURE_CREATE_CONTRACT;
  EXPECT_FALSE(coordination_region_present(encode_ok(h)));
}

// A scratch file holding a header image whose tail (bytes 120..4096) carries
// marker bytes, as if earlier commits had written the coordination words.
class FileHeaderRewriteTest : public ::testing::Test {
 protected:
  // mkstemp fills in the path and opens the file. Bytes from kFileHeaderRewriteLen on get the
  // pattern i*7+3, truncated to a byte, and 100 bytes of 0x5A are appended, so a write past the
  // prefix changes the contents.
  void SetUp() override {
    char path[] = "/tmp/zorbet_file_header_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    const FileHeaderImage img = encode_ok(sample_header());
    original_.assign(img.begin(), img.end());
    for (size_t i = kFileHeaderRewriteLen; i < original_.size(); ++i) {
      original_[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Some segment bytes after the header must stay untouched too.
    original_.insert(original_.end(), 100, 0x5A);
    ASSERT_EQ(::pwrite(fd_, original_.data(), original_.size(), 0), static_cast<ssize_t>(original_.size()));
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Reads 16 bytes more than expected, so a file that grew shows up as a size mismatch. pread
  // ignores the file position.
  Bytes contents() const {
    Bytes b(original_.size() + 16);
    const ssize_t n = ::pread(fd_, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }

  int fd_ = -1;
  std::string path_;
  Bytes original_;
};

// The descriptor's position is left at end of file. The rewrite must still write at offset 0,
// change only bytes 0..120, and keep the file's size.
TEST_F(FileHeaderRewriteTest, WritesOnlyTheFirst120Bytes) {
  FileHeader h = sample_header();
  h.footer_offset = 4096 + 9000;
  h.generation = 42;
  h.reserved_word = 0xDEADBEEF;
  ASSERT_EQ(::lseek(fd_, 0, SEEK_END), static_cast<off_t>(original_.size()));  // position must not matter

  const Status s = rewrite_file_header(fd_, OwnerProcess::current(), h);
  ASSERT_TRUE(s.ok()) << s.error().to_string();

  const Bytes now = contents();
  ASSERT_EQ(now.size(), original_.size());
  const FileHeaderImage img = encode_ok(h);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 120, now.begin()));
  EXPECT_TRUE(std::equal(original_.begin() + 120, original_.end(), now.begin() + 120));

  // The rewritten prefix decodes as the new header (the tail's digest bytes
  // are the markers, so compare the fields the rewrite owns).
  auto d = FileHeader::decode(std::span<const uint8_t, kFileHeaderSize>(now.data(), kFileHeaderSize));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->footer_offset, h.footer_offset);
  EXPECT_EQ(d->generation, 42u);
  EXPECT_EQ(d->reserved_word, 0xDEADBEEFu);
}

// Validation runs before any write: after the refusal the file is byte-identical to the original.
TEST_F(FileHeaderRewriteTest, InvalidHeaderWritesNothing) {
  FileHeader h = sample_header();
  h.minor_version = 2;
  const Status s = rewrite_file_header(fd_, OwnerProcess::current(), h);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Format);
  EXPECT_EQ(s.error().message(),
            "unsupported format minor version: 2 (binary expects 3). Earlier v2.x files are not readable by a "
            "v2.3 binary; see MIGRATION.md.");
  EXPECT_EQ(contents(), original_);
}

TEST_F(FileHeaderRewriteTest, RetriesInterruptedAndShortWrites) {
  FileHeader h = sample_header();
  h.generation = 9;
  {
    // Every write is first interrupted, then moves one byte.
    test::FaultLayer faults;
    // Each write is first interrupted and then moves one byte, so the 120-byte prefix takes 120
    // interrupted and 120 one-byte calls.
    faults.cycle(test::Call::Write, {test::Fault::interrupt(), test::Fault::limit(1)});
    const Status s = rewrite_file_header(fd_, OwnerProcess::current(), h);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(faults.count(test::Call::Write), 240u);  // 120 interruptions, 120 one-byte writes
  }
  const Bytes now = contents();
  const FileHeaderImage img = encode_ok(h);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 120, now.begin()));
  EXPECT_TRUE(std::equal(original_.begin() + 120, original_.end(), now.begin() + 120));
}

TEST_F(FileHeaderRewriteTest, IoFailures) {
  test::FaultLayer faults;
  // Writes that make no progress.
  faults.always(test::Call::Write, test::Fault::limit(0));
  Status s = rewrite_file_header(fd_, OwnerProcess::current(), sample_header());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().message(), "failed to write whole buffer");

  // A seek that fails.
  faults.clear_rules();
  faults.clear_log();
  faults.always(test::Call::Lseek, test::Fault::fail(ESPIPE));
  s = rewrite_file_header(fd_, OwnerProcess::current(), sample_header());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().io_errno(), ESPIPE);
  EXPECT_EQ(faults.count(test::Call::Write), 0u);  // nothing written after a failed seek
  EXPECT_EQ(contents(), original_);
}

}  // namespace
}  // namespace zorbet
