/*
 * Tests the TOC footer, which is an 88-byte prologue followed by an encoded TocFooterBody, and the
 * file functions that append footers and read them back at an offset. The prologue holds magic,
 * version, prologue length, generation, body length, a body digest and a footer checksum. Golden
 * bytes, slot-order checks and random round trips fix the encoding, and DecodeRefusalsInOrder pins
 * which check fires first for each kind of damage. TocFooter::seal computes the checksum and
 * encode refuses a body changed since, so callers must reseal after any edit. TocIoTest drives the
 * file functions against a temporary file with 4096 leading bytes, including injected interrupted,
 * short and stalled system calls.
 */
#include "file/store/toc_footer.h"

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
#include "file/store/toc_io.h"
#include "support/fault_layer.h"
#include "support/hex_bytes.h"

namespace zorbet {
namespace {

using test::from_hex;

// On failure this records a test failure and returns empty bytes, so callers can go on without
// dereferencing an error.
Bytes encode_ok(const TocFooter& f) {
  auto r = f.encode();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : Bytes{};
}

// A footer image with a chosen prologue generation over arbitrary body bytes,
// both digests computed as a writer would.
Bytes footer_bytes(uint64_t generation, const Bytes& body) {
  // Writes magic at 0, version 1 at 4, prologue length 88 at 6, generation at 8, body length at
  // 16, the body digest at 24, the footer checksum at 56 and the body from 88. Both digests are
  // honest, so any refusal comes from checks made after hashing.
  Bytes out(88, 0);
  std::memcpy(out.data(), "ZBTC", 4);
  store_le16(out.data() + 4, 1);
  store_le16(out.data() + 6, 88);
  store_le64(out.data() + 8, generation);
  store_le64(out.data() + 16, body.size());
  const Digest32 bd = blake3(body);
  std::memcpy(out.data() + 24, bd.data(), 32);
  // The footer checksum takes the prologue generation as well as the body, so changing the
  // generation alone is detected.
  const Digest32 ck = TocFooter::compute_checksum(generation, body);
  std::memcpy(out.data() + 56, ck.data(), 32);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

SegmentRef random_ref(std::mt19937_64& rng) {
  SegmentRef r;
  // Shifting right by a random 0 to 63 bits leaves between 1 and 64 significant bits, so fields
  // get both small and full-width values.
  r.segment_id = rng() >> (rng() % 64);
  r.offset = rng() >> (rng() % 64);
  r.length = rng() >> (rng() % 64);
  for (auto& b : r.checksum) b = static_cast<uint8_t>(rng());
  return r;
}

std::optional<SegmentRef> maybe_ref(std::mt19937_64& rng) {
  // About one optional in three is left empty.
  if (rng() % 3 == 0) return std::nullopt;
  return random_ref(rng);
}

TocFooterBody random_body(std::mt19937_64& rng) {
  TocFooterBody b;
  b.generation = rng() >> (rng() % 64);
  b.id_allocator.collection = static_cast<uint32_t>(rng());
  b.id_allocator.frame = rng() >> (rng() % 64);
  b.id_allocator.vector = rng();
  // The segment counter is kept to 44 bits and fusion_profile below 300.
  b.id_allocator.segment = rng() >> 20;
  b.id_allocator.fusion_profile = static_cast<uint32_t>(rng() % 300);
  for (auto& root : b.catalog_roots) root = maybe_ref(rng);
  for (size_t i = 0, n = rng() % 4; i < n; ++i) {
    TextIndexRoot t;
    t.text_space_id = static_cast<uint32_t>(rng() >> (rng() % 64));
    t.term_dictionary_root = maybe_ref(rng);
    t.postings_root = maybe_ref(rng);
    t.reserved_root = maybe_ref(rng);
    t.doc_stats_root = maybe_ref(rng);
    for (size_t k = 0, m = rng() % 3; k < m; ++k) t.reserved_refs_a.push_back(random_ref(rng));
    for (size_t k = 0, m = rng() % 3; k < m; ++k) t.reserved_refs_b.push_back(random_ref(rng));
    b.text_index_roots.push_back(t);
  }
  for (size_t i = 0, n = rng() % 4; i < n; ++i) {
    b.collection_filter_roots.push_back({static_cast<uint32_t>(rng()), maybe_ref(rng), maybe_ref(rng)});
  }
  for (size_t i = 0, n = rng() % 3; i < n; ++i) {
    std::optional<uint32_t> partition;
    if (rng() & 1) partition = static_cast<uint32_t>(rng());
    b.time_index_roots.push_back({partition, random_ref(rng)});
  }
  b.create_contract.max_dim = static_cast<uint32_t>(rng());
  b.create_contract.text_mode = rng() & 1;
  // Only one reserved tail byte is randomized, and the round trip shows it survives encoding.
  b.create_contract.reserved_tail[3] = static_cast<uint8_t>(rng());
  return b;
}

TEST(TocFooterTest, InitialFooterGoldenBytes) {
  const Bytes contract = from_hex("01 01 FB 00 10 1F FC 40 0D 03 00 FC 20 A1 07 00 " + std::string(32, '0'));
  Bytes body = {0x01};
  body.insert(body.end(), 11, 0x01);  // counters
  body.insert(body.end(), 11, 0x00);  // catalog roots
  body.insert(body.end(), 3, 0x00);   // three empty lists
  body.insert(body.end(), contract.begin(), contract.end());
  // The body is 1 + 11 + 11 + 3 + 32 contract bytes, which makes 58.
  ASSERT_EQ(body.size(), 58u);

  // initial already carries a checksum, so encode succeeds without a separate seal.
  const TocFooter f = TocFooter::initial(1, CreateContractV1{});
  EXPECT_EQ(f.body.encode(), body);

  // Digests computed independently with b3sum.
  Bytes want = from_hex("5A 42 54 43 01 00 58 00 01 00 00 00 00 00 00 00 3A 00 00 00 00 00 00 00");
  const Bytes body_digest = from_hex("aa455e2966ef6c8b2edc8b468ab627286e53f0006d6481302e5a46fbe7c3ebf4");
  const Bytes checksum = from_hex("096d4f41692a351f7b188f3786b7a08cb170c232950b5e065f4341033824b559");
  want.insert(want.end(), body_digest.begin(), body_digest.end());
  want.insert(want.end(), checksum.begin(), checksum.end());
  want.insert(want.end(), body.begin(), body.end());
  // The footer is 24 prologue bytes, a 32-byte body digest, a 32-byte checksum and the 58-byte
  // body, which makes 146.
  ASSERT_EQ(want.size(), 146u);
  EXPECT_EQ(encode_ok(f), want);
  EXPECT_EQ(Bytes(f.checksum.begin(), f.checksum.end()), checksum);

  // Decoding gives back an equal footer together with the number of bytes it consumed.
  auto d = TocFooter::decode(want);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->footer, f);
  EXPECT_EQ(d->length, 146u);
  EXPECT_EQ(d->footer.body.id_allocator, IdAllocator::initial());
}

TEST(TocFooterTest, CatalogRootSlotsEncodeInSlotOrder) {
  // Slot k is the (k+1)-th optional after the eleven counters.
  for (size_t slot = 0; slot < kCatalogRootSlots; ++slot) {
    SCOPED_TRACE(slot);
    TocFooterBody b = TocFooter::initial(1, CreateContractV1{}).body;
    b.catalog_roots[slot] = SegmentRef{7, 4096, 80, {}};
    const Bytes enc = b.encode();
    // Each empty slot is one zero tag byte, and offset 12 follows the leading byte and the eleven
    // counters. With slot k filled, bytes 12 to 11 + k are zero, the tag 1 sits at 12 + k and the
    // id 7 comes right after it.
    for (size_t k = 0; k < slot; ++k) EXPECT_EQ(enc[12 + k], 0);
    EXPECT_EQ(enc[12 + slot], 1);
    EXPECT_EQ(enc[13 + slot], 7);  // segment id follows the tag
  }
  // Kinds 0, 1 and 9 map to slots of the same number, kinds 10, 11 and 13 have no slot, and kind
  // 12 takes slot 10.
  const std::pair<uint16_t, std::optional<size_t>> kinds[] = {
      {0, 0}, {1, 1}, {9, 9}, {10, std::nullopt}, {11, std::nullopt}, {12, 10}, {13, std::nullopt}};
  for (auto [kind, slot] : kinds) EXPECT_EQ(TocFooterBody::catalog_root_slot(kind), slot) << kind;
}

TEST(TocFooterTest, RandomBodiesRoundTrip) {
  // A fixed seed keeps the 300 bodies the same on every run.
  std::mt19937_64 rng(0xF00DF00D);
  for (int i = 0; i < 300; ++i) {
    const TocFooter f = TocFooter::seal(random_body(rng));
    Bytes bytes = encode_ok(f);
    const size_t len = bytes.size();
    // Whatever follows the declared body is not examined.
    for (int k = 0; k < 5; ++k) bytes.push_back(static_cast<uint8_t>(rng()));
    // The reported length is the footer's own, len, and excludes the five extra bytes.
    auto d = TocFooter::decode(bytes);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->footer, f);
    EXPECT_EQ(d->length, len);
    // The 88-byte prologue alone yields the full footer length, so a reader knows how much to read
    // before it has the body.
    auto total = TocFooter::decode_prologue(std::span<const uint8_t, 88>(bytes.data(), 88));
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, len);
  }
}

TEST(TocFooterTest, EncodeRefusesABodyChangedAfterSealing) {
  TocFooter f = TocFooter::initial(1, CreateContractV1{});
  // Editing a sealed body without resealing leaves the stored checksum stale.
  f.body.catalog_roots[3] = SegmentRef{1, 2, 3, {}};
  auto r = f.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(r.error().message(), "TOC footer checksum is stale");

  f = TocFooter::seal(f.body);
  EXPECT_TRUE(f.encode().ok());
  // Even a reserved contract byte is covered by the checksum check in encode.
  f.body.create_contract.reserved_tail[15] = 1;
  EXPECT_FALSE(f.encode().ok());
}

struct DecodeCase {
  const char* name;
  std::function<Bytes()> make;
  ErrorKind kind;
  const char* message;
};

TEST(TocFooterTest, DecodeRefusalsInOrder) {
  // Generation 5 lets footer_bytes(6, body) build a prologue that disagrees with the body.
  const TocFooter sealed = TocFooter::initial(5, CreateContractV1{});
  const Bytes good = encode_ok(sealed);
  const Bytes body = sealed.body.encode();
  // Returns a case maker that applies f to its own copy of the valid footer, so cases do not share
  // edits.
  auto edit = [&good](std::function<void(Bytes&)> f) {
    return [good, f] {
      Bytes b = good;
      f(b);
      return b;
    };
  };
  // Writes the body length at prologue offset 16. 88 + (2^64 - 88) and 88 + (2^64 - 1) both wrap
  // and count as overflow, while 88 + (2^64 - 89) = 2^64 - 1 fits and is only truncated.
  auto body_len = [](uint64_t n) { return [n](Bytes& b) { store_le64(b.data() + 16, n); }; };
  // A changed body digest reports a body checksum mismatch rather than a footer checksum mismatch,
  // so the body digest is compared first, and a changed prologue generation fails the footer
  // checksum.
  const std::vector<DecodeCase> cases = {
      {"87 bytes", [&] { return Bytes(good.begin(), good.begin() + 87); }, ErrorKind::Format,
       "TOC footer truncated"},
      {"empty", [] { return Bytes{}; }, ErrorKind::Format, "TOC footer truncated"},
      {"magic", edit([](Bytes& b) { b[3] = 'D'; }), ErrorKind::Format, "TOC footer magic mismatch"},
      {"magic before version", edit([](Bytes& b) {
         // Magic and version are both broken here, and the magic error wins.
         b[0] = 0;
         b[4] = 9;
       }),
       ErrorKind::Format, "TOC footer magic mismatch"},
      {"version 2", edit([](Bytes& b) { b[4] = 2; }), ErrorKind::Format, "unsupported TOC version: 2"},
      {"version before prologue length", edit([](Bytes& b) {
         // Version 0 and prologue length 0 together report the version.
         b[4] = 0;
         b[6] = 0;
       }),
       ErrorKind::Format, "unsupported TOC version: 0"},
      {"prologue length 87", edit([](Bytes& b) { b[6] = 87; }), ErrorKind::Format,
       "invalid TOC header length: expected 88, got 87"},
      {"prologue length 0x1058", edit([](Bytes& b) { b[7] = 0x10; }), ErrorKind::Format,
       "invalid TOC header length: expected 88, got 4184"},
      {"body length 2^64-88", edit(body_len(~uint64_t{0} - 87)), ErrorKind::Format, "TOC footer length overflow"},
      {"body length 2^64-1", edit(body_len(~uint64_t{0})), ErrorKind::Format, "TOC footer length overflow"},
      {"body length 2^64-89", edit(body_len(~uint64_t{0} - 88)), ErrorKind::Format, "TOC footer body truncated"},
      {"88 bytes, body length 1",
       [&] {
         // A bare prologue declaring one body byte when none follow.
         Bytes b(good.begin(), good.begin() + 88);
         store_le64(b.data() + 16, 1);
         return b;
       },
       ErrorKind::Format, "TOC footer body truncated"},
      {"last body byte missing", [&] { return Bytes(good.begin(), good.end() - 1); }, ErrorKind::Format,
       "TOC footer body truncated"},
      {"changed body byte", edit([](Bytes& b) { b[88 + 2] ^= 1; }), ErrorKind::Integrity,
       "TOC body checksum mismatch"},
      {"changed body digest", edit([](Bytes& b) { b[24] ^= 0x80; }), ErrorKind::Integrity,
       "TOC body checksum mismatch"},
      {"changed prologue generation", edit([](Bytes& b) { b[8] = 6; }), ErrorKind::Integrity,
       "TOC footer checksum mismatch"},
      {"changed footer checksum", edit([](Bytes& b) { b[87] ^= 1; }), ErrorKind::Integrity,
       "TOC footer checksum mismatch"},
      {"trailing byte inside the body",
       [&] {
         // The digests are honest over a body with one extra byte, so hashing passes and the body
         // decoder refuses the leftover byte.
         Bytes longer = body;
         longer.push_back(0);
         return footer_bytes(5, longer);
       },
       ErrorKind::Format, "TOC body has trailing bytes"},
      {"generations disagree", [&] { return footer_bytes(6, body); }, ErrorKind::Integrity,
       "TOC snapshot generation mismatch"},
      {"option tag 2 in a catalog root",
       [&] {
         // Byte 12 + 4 is the option tag of catalog slot 4 in the initial body.
         Bytes b = body;
         b[12 + 4] = 2;
         return footer_bytes(5, b);
       },
       ErrorKind::Serde, "invalid tag 2 for Option<T>: expected 0 or 1"},
      {"contract text_mode byte 2",
       [&] {
         // The contract starts at body byte 26 (1 + 11 + 11 + 3), and the byte after that is the
         // text_mode flag.
         Bytes b = body;
         b[26 + 1] = 2;
         return footer_bytes(5, b);
       },
       ErrorKind::Serde, "invalid value 2 for bool: expected 0 or 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case decodes on its own and must match both kind and exact message.
    auto d = TocFooter::decode(tc.make());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), tc.kind);
    EXPECT_EQ(d.error().message(), tc.message);
  }
  // Every shorter declared body (hashed honestly) fails in the record codec.
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE("body cut to " + std::to_string(n));
    // Every proper prefix of the body, hashed honestly, passes both digests and fails only in the
    // body decoder, as Serde.
    auto d = TocFooter::decode(footer_bytes(5, Bytes(body.begin(), body.begin() + n)));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), ErrorKind::Serde);
  }
}

TEST(TocFooterTest, TextIndexRootMutFindsOrAppends) {
  TocFooterBody b;
  TextIndexRoot five;
  five.text_space_id = 5;
  five.postings_root = SegmentRef{9, 9, 9, {}};
  five.reserved_refs_a.push_back(SegmentRef{1, 1, 1, {}});
  b.text_index_roots.push_back(five);
  TextIndexRoot three;
  three.text_space_id = 3;
  b.text_index_roots.push_back(three);

  // The lookup goes by text_space_id and returns a reference into the vector itself, not a copy.
  TextIndexRoot& found = text_index_root_mut(b, 5);
  EXPECT_EQ(&found, &b.text_index_roots[0]);
  EXPECT_EQ(found, five);
  EXPECT_EQ(&text_index_root_mut(b, 3), &b.text_index_roots[1]);
  ASSERT_EQ(b.text_index_roots.size(), 2u);

  // An absent id appends a default root carrying that id and returns it.
  TextIndexRoot& fresh = text_index_root_mut(b, 7);
  ASSERT_EQ(b.text_index_roots.size(), 3u);
  EXPECT_EQ(&fresh, &b.text_index_roots[2]);
  TextIndexRoot empty;
  empty.text_space_id = 7;
  EXPECT_EQ(fresh, empty);
  fresh.doc_stats_root = SegmentRef{4, 4, 4, {}};
  // Looking up the appended id again finds the same entry instead of appending a second one.
  EXPECT_EQ(text_index_root_mut(b, 7).doc_stats_root, (SegmentRef{4, 4, 4, {}}));
  EXPECT_EQ(b.text_index_roots.size(), 3u);
}

// A scratch store file: 4096 header bytes, then whatever a test appends.
class TocIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's with a unique name, creates the file and opens it.
    char path[] = "/tmp/zorbet_toc_io_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    // Footers are appended after these 4096 bytes, so the first footer starts at offset 4096.
    const Bytes header(4096, 0xEE);
    ASSERT_EQ(::pwrite(fd_, header.data(), header.size(), 0), 4096);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // This seeks to the end and so moves the file position, which append_toc_footer does not depend
  // on.
  uint64_t size() const { return static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END)); }
  void append_raw(const Bytes& b) {
    ASSERT_EQ(::pwrite(fd_, b.data(), b.size(), static_cast<off_t>(size())), static_cast<ssize_t>(b.size()));
  }
  void expect_error(uint64_t offset, ErrorKind kind, const std::string& message) {
    auto r = read_toc_footer_at(fd_, offset);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(TocIoTest, AppendsAndReadsFootersBack) {
  const TocFooter first = TocFooter::initial(1, CreateContractV1{});
  ::lseek(fd_, 0, SEEK_SET);  // the append goes to the end wherever the position is
  ASSERT_TRUE(append_toc_footer(fd_, OwnerProcess::current(), first).ok());
  // The initial footer is 146 bytes, as the golden test fixes.
  ASSERT_EQ(size(), 4096u + 146u);

  std::mt19937_64 rng(99);
  TocFooterBody body = random_body(rng);
  body.generation = 2;
  const TocFooter second = TocFooter::seal(body);
  // The second footer starts where the first one ended.
  const uint64_t second_at = size();
  ASSERT_TRUE(append_toc_footer(fd_, OwnerProcess::current(), second).ok());

  auto r1 = read_toc_footer_at(fd_, 4096);
  ASSERT_TRUE(r1.ok()) << r1.error().to_string();
  EXPECT_EQ(*r1, first);
  EXPECT_EQ(r1->body.generation, 1u);
  auto r2 = read_toc_footer_at(fd_, second_at);
  ASSERT_TRUE(r2.ok()) << r2.error().to_string();
  EXPECT_EQ(*r2, second);
}

TEST_F(TocIoTest, StaleFooterIsNotAppended) {
  TocFooter f = TocFooter::initial(1, CreateContractV1{});
  f.body.generation = 2;
  const Status s = append_toc_footer(fd_, OwnerProcess::current(), f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "TOC footer checksum is stale");
  // The stale checksum is caught before anything is written, so the file keeps its 4096 bytes.
  EXPECT_EQ(size(), 4096u);
}

TEST_F(TocIoTest, ReadRefusals) {
  const Bytes good = encode_ok(TocFooter::initial(1, CreateContractV1{}));
  append_raw(good);
  const uint64_t len = size();
  // Offset 0 gets its own refusal, while 4095, still inside the leading bytes, is read as a footer
  // and fails on magic.
  expect_error(0, ErrorKind::Format, "header does not point to a TOC footer");
  expect_error(len, ErrorKind::Format, "TOC footer offset is past EOF");
  expect_error(len + 1000, ErrorKind::Format, "TOC footer offset is past EOF");
  // Only 87 bytes remain from there, one short of a prologue, so the read itself fails as Io.
  expect_error(len - 87, ErrorKind::Io, "failed to fill whole buffer");
  expect_error(4095, ErrorKind::Format, "TOC footer magic mismatch");
  // A prologue that fits but whose footer runs one byte past the end.
  const Bytes cut(good.begin(), good.end() - 1);
  const uint64_t cut_at = size();
  append_raw(cut);
  // The body's end is measured against the file size and refused as Format, unlike the short
  // prologue read above.
  expect_error(cut_at, ErrorKind::Format, "TOC footer body is past EOF");
}

TEST_F(TocIoTest, HostileBodyLengthsAllocateNothing) {
  // If any of these lengths reached an allocation the test would die of it.
  const uint64_t lengths[] = {uint64_t{1} << 62, ~uint64_t{0} - 88, ~uint64_t{0} - 4096 - 88 - 200};
  for (uint64_t n : lengths) {
    SCOPED_TRACE(n);
    Bytes prologue = encode_ok(TocFooter::initial(1, CreateContractV1{}));
    prologue.resize(88);
    store_le64(prologue.data() + 16, n);
    const uint64_t at = size();
    append_raw(prologue);
    expect_error(at, ErrorKind::Format, "TOC footer body is past EOF");
  }
  Bytes prologue = encode_ok(TocFooter::initial(1, CreateContractV1{}));
  prologue.resize(88);
  store_le64(prologue.data() + 16, ~uint64_t{0});
  const uint64_t at = size();
  append_raw(prologue);
  expect_error(at, ErrorKind::Format, "TOC footer length overflow");
}

TEST_F(TocIoTest, RetriesInterruptedAndShortReads) {
  const TocFooter f = TocFooter::initial(1, CreateContractV1{});
  ASSERT_TRUE(append_toc_footer(fd_, OwnerProcess::current(), f).ok());
  // Every read is first interrupted, then moves one byte.
  test::FaultLayer faults;
  // Each pread first fails as interrupted and then moves a single byte.
  faults.cycle(test::Call::Pread, {test::Fault::interrupt(), test::Fault::limit(1)});
  auto r = read_toc_footer_at(fd_, 4096);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, f);
  // Each of the 146 footer bytes costs one interrupted call and one one-byte call, which makes 292
  // preads.
  EXPECT_EQ(faults.count(test::Call::Pread), 2u * 146);
}

TEST_F(TocIoTest, AppendThatMakesNoProgressIsIo) {
  test::FaultLayer faults;
  // Every write reports zero bytes written, so the append must stop with an Io error rather than
  // retry without end.
  faults.always(test::Call::Write, test::Fault::limit(0));
  const Status s = append_toc_footer(fd_, OwnerProcess::current(), TocFooter::initial(1, CreateContractV1{}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().message(), "failed to write whole buffer");
}

}  // namespace
}  // namespace zorbet
