// Choosing the footer at open: scan-back, contract consensus, which errors
// may fall back to an older snapshot, and the structural walk.
#include "file/store/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/uuid.h"
#include "file/engine/lifecycle.h"
#include "file/store/toc_io.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::ScratchDir;

// Suffix the open adds to a generation-mismatch cause; each torn-header case below builds its
// expected cause as the mismatch text plus this.
constexpr const char* kTorn = " \xE2\x80\x94 torn header rewrite suspected";
// Messages of the recovery events, in the order they can occur; expect_events compares them in
// full, so any change to the wording in recovery must be made here too.
constexpr const char* kStart = "open: header-referenced TOC footer unusable or suspect; starting scan-back recovery";
constexpr const char* kNoMatch =
    "open: header create-contract digest matches NO checksum-valid footer \xE2\x80\x94 header digest region "
    "untrusted; falling back to footer-consensus contract validation";
constexpr const char* kFresh = "open: single valid footer is its own contract consensus (fresh-file case)";
constexpr const char* kConsensus =
    "open: contract consensus established from agreeing valid footers; header digest region bypassed";
constexpr const char* kClosed =
    "open: multiple valid footers disagree on the contract with no 2+ consensus; failing closed";
constexpr const char* kRecovered = "open: scan-back recovered the most recent durable snapshot";
constexpr const char* kOlder =
    "open: the store opens at an older generation than its header names; the commits after it are not read";
constexpr const char* kRejected =
    "open: scan-back candidate rejected (snapshot roots failed to load); trying the next generation";

// One expected recovery event: its message and its fields as ordered name/value text pairs.
struct WantEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Keeps only events whose target is the recovery module and ignores all others, then requires the
// same count, Warn level, exact message and the same fields in the same order for each one.
void expect_events(const std::vector<log::Event>& got, const std::vector<WantEvent>& want) {
  std::vector<const log::Event*> ours;
  for (const auto& e : got) {
    if (e.target == "zorbet::recovery") ours.push_back(&e);
  }
  // An ASSERT, so a count mismatch stops here before ours[i] could be indexed past its end.
  ASSERT_EQ(ours.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(ours[i]->level, log::Level::Warn);
    EXPECT_EQ(ours[i]->message, want[i].message);
    // Fields are copied into plain pairs so that one EXPECT_EQ compares names, values and order
    // together.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : ours[i]->fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, want[i].fields);
  }
}

// Event field values are text, so numbers are compared in decimal form.
std::string n(uint64_t v) { return std::to_string(v); }

// Expected first event of every scan-back: the cause, what the on-disk header names, and the file
// length at open.
WantEvent start(const std::string& cause, uint64_t offset, uint64_t generation, uint64_t len) {
  return {kStart,
          {{"cause", cause},
           {"header_footer_offset", n(offset)},
           {"header_generation", n(generation)},
           {"file_len", n(len)}}};
}
// Expected success event. Distance and bytes scanned are derived: bytes_scanned is everything past
// the 4096-byte header. For a one-generation store of 4242 bytes with its footer at 4096, both
// come to 146. The last argument is the count of valid candidates.
WantEvent recovered(uint64_t generation, uint64_t offset, uint64_t len, uint64_t tried) {
  return {kRecovered,
          {{"recovered_generation", n(generation)},
           {"recovered_footer_offset", n(offset)},
           {"scan_distance_bytes", n(len - offset)},
           {"bytes_scanned", n(len - 4096)},
           {"valid_candidates", n(tried)}}};
}
// Hex of a default-constructed contract's digest, which the consensus cases expect as the digest
// shared by the footers build_store writes.
std::string default_digest_hex() {
  const Digest32 d = CreateContractV1{}.digest();
  return to_hex(d.data(), d.size());
}

// ------------------------------------------------------------ file surgery

struct Store {
  std::string path;
  // footer_offsets[0] is generation 1, whose footer sits right after the header.
  std::vector<uint64_t> footer_offsets;  // index g-1: generation g

  // Reads the whole file to measure it. That is fine for the small stores built here.
  uint64_t len() const { return test::read_file(path).size(); }

  // Each caller closes the descriptor it gets.
  int open_rw() const { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

  // Reads through a fresh descriptor and dereferences the result, so a header that cannot be read
  // is not handled here.
  FileHeader header() const {
    int fd = open_rw();
    auto h = test::read_header(fd);
    ::close(fd);
    return *h;
  }
  // Writes through the library's own header rewrite, as the current process. A failure marks the
  // test failed but does not stop it.
  void set_header(const FileHeader& h) const {
    int fd = open_rw();
    EXPECT_TRUE(rewrite_file_header(fd, OwnerProcess::current(), h).ok());
    ::close(fd);
  }
  // Generation numbers are 1-based, so generation g is found at footer_offsets[g - 1].
  TocFooter footer(uint64_t generation) const {
    int fd = open_rw();
    auto f = read_toc_footer_at(fd, footer_offsets[generation - 1]);
    ::close(fd);
    return *f;
  }
  // Appends raw bytes; returns where they start.
  uint64_t append(const Bytes& bytes) const {
    // A whole-file read-modify-write. The old length it returns is the offset of the first
    // appended byte, which callers use as the offset of an appended footer copy.
    Bytes all = test::read_file(path);
    const uint64_t at = all.size();
    all.insert(all.end(), bytes.begin(), bytes.end());
    test::write_file(path, all);
    return at;
  }
  void poke(uint64_t offset, uint8_t xor_mask) const {
    // XOR flips only the bits set in the mask; 0x01 changes one bit of one byte.
    Bytes all = test::read_file(path);
    all[offset] ^= xor_mask;
    test::write_file(path, all);
  }
  // The header names one generation more than its footer: a torn rewrite.
  void tear_header(uint64_t header_generation) const {
    // Only the generation changes. The offset still points at the real footer, so the open sees a
    // footer of lower generation than the header claims.
    FileHeader h = header();
    h.generation = header_generation;
    set_header(h);
  }
  // Flipping one bit inside the header's stored contract digest makes it match no footer, which
  // gives the "create-contract digest mismatch" cause.
  void damage_contract_digest() const { poke(kHeaderContractDigestOffset + 5, 0x20); }
};

Store make_store(const ScratchDir& dir, const std::string& name, uint64_t generations) {
  // Generation 1's footer is always at 4096; each commit build_store reports adds the next
  // generation's offset.
  Store s{dir.path(name), {4096}};
  for (const auto& c : test::build_store(s.path, generations)) s.footer_offsets.push_back(c.footer_offset);
  return s;
}

// The open settled below the header's generation: both, and the bytes past
// the chosen footer.
WantEvent older(const Store& s, uint64_t header_generation, uint64_t generation, uint64_t footer_offset, uint64_t len) {
  // Re-reads the chosen footer only to learn its encoded length. unread_bytes is everything after
  // that footer's last byte.
  int fd = s.open_rw();
  auto f = read_toc_footer_at(fd, footer_offset);
  ::close(fd);
  const uint64_t end = footer_offset + f->encode()->size();
  return {kOlder,
          {{"header_generation", n(header_generation)},
           {"opened_generation", n(generation)},
           {"unread_bytes", n(len - end)},
           {"file_len", n(len)}}};
}

// A footer with `generation`, the roots of `like`, and a contract whose
// max_dim is `max_dim`.
Bytes footer_bytes(const TocFooter& like, uint64_t generation, uint32_t max_dim) {
  // Copying the body keeps the roots of `like`, and sealing makes the new footer checksum-valid. A
  // max_dim of 100 gives a contract other than the store's, while the user-bytes case passes 4096
  // to keep this file's contract.
  TocFooterBody body = like.body;
  body.generation = generation;
  body.create_contract.max_dim = max_dim;
  return *TocFooter::seal(body).encode();
}

// ------------------------------------------------------------ the table

struct Outcome {
  // Set: the open must succeed at this generation. Empty: it must fail with an Integrity error
  // whose text is `error`.
  std::optional<uint64_t> generation;  // none: the open fails
  // The footer offset the opened engine's header and snapshot must carry.
  uint64_t footer_offset = 0;
  std::string error;  // the failure's full text
  std::vector<WantEvent> events;
};

struct Case {
  const char* name;
  uint64_t generations;
  // Damages the fresh store, then computes the expectation from the damaged file, so offsets and
  // lengths match what the open sees.
  std::function<Outcome(const Store&)> prepare;
};

// Produces the exact text load_snapshot_roots gives for that generation, so expected events carry
// the same error the open logs. "(loaded)" means it loaded, and that text matches no expected
// event.
std::string load_error(const Store& s, uint64_t generation) {
  int fd = s.open_rw();
  auto r = load_snapshot_roots(fd, s.footer(generation).body);
  ::close(fd);
  return r.ok() ? "(loaded)" : r.error().to_string();
}

const Case kCases[] = {
    {"consistent header and footer: no scan, no event", 3,
     [](const Store& s) {
       // An untouched store: the header names generation 3 at its real footer, so no scan runs and
       // nothing is logged.
       return Outcome{3, s.footer_offsets[2], "", {}};
     }},

    {"torn header rewrite: the newest footer is recovered", 3,
     [](const Store& s) {
       // The header claims 4 but the footer is 3. The open recovers 3 after validating three
       // candidates, then reports that it opened below the header.
       s.tear_header(4);
       const uint64_t len = s.len();
       const std::string cause = "header/footer generation mismatch (header 4, footer 3)" + std::string(kTorn);
       return Outcome{3,
                      s.footer_offsets[2],
                      "",
                      {start(cause, s.footer_offsets[2], 4, len), recovered(3, s.footer_offsets[2], len, 3),
                       older(s, 4, 3, s.footer_offsets[2], len)}};
     }},

    {"header naming no footer, nothing after the header", 1,
     [](const Store& s) {
       // Cuts the file back to the header alone, then points the header at nothing. The scan has
       // no bytes to search, so the open fails after only the start event.
       Bytes b = test::read_file(s.path);
       b.resize(4096);
       test::write_file(s.path, b);
       FileHeader h = s.header();
       h.footer_offset = 0;
       h.generation = 0;
       s.set_header(h);
       const std::string cause =
           "referenced footer failed validation: format error: header does not point to a TOC footer";
       return Outcome{std::nullopt,
                      0,
                      "integrity check failed: open: " + cause + "; scan-back found no recoverable snapshot",
                      {start(cause, 0, 0, 4096)}};
     }},

    {"create cut before its header rewrite: the whole initial footer is recovered", 1,
     [](const Store& s) {
       // The header is zeroed but the initial footer at 4096 is intact. The expected 4242-byte
       // length gives the 146-byte scan, and no kOlder event is expected since the header named
       // generation 0.
       FileHeader h = s.header();
       h.footer_offset = 0;
       h.generation = 0;
       s.set_header(h);
       const std::string cause =
           "referenced footer failed validation: format error: header does not point to a TOC footer";
       return Outcome{1, 4096, "", {start(cause, 0, 0, 4242), recovered(1, 4096, 4242, 1)}};
     }},

    {"newest snapshot does not load: one rejection, then the next older", 3,
     [](const Store& s) {
       // Flips a bit three bytes into the payload of generation 3's frame-catalog segment, so its
       // roots fail to load. Generation 3 is logged as rejected, and generation 2 is opened with
       // three candidates counted.
       const SegmentRef frames = *s.footer(3).body.catalog_root(CatalogTableKind::Frame);
       s.poke(frames.offset + kSegmentHeaderLen + 3, 0x01);
       const std::string err = load_error(s, 3);
       const uint64_t len = s.len();
       return Outcome{
           2,
           s.footer_offsets[1],
           "",
           {start("snapshot roots under the referenced footer failed to load: " + err, s.footer_offsets[2], 3, len),
            {kRejected, {{"candidate_generation", "3"}, {"candidate_offset", n(s.footer_offsets[2])}, {"error", err}}},
            recovered(2, s.footer_offsets[1], len, 3),
            older(s, 3, 2, s.footer_offsets[1], len)}};
     }},

    {"a newer footer of another contract is never tried while one matches", 3,
     [](const Store& s) {
       // Generation 4 carries another contract, and the header names 5. The expected count of 3
       // candidates and the recovered generation 3 show that the mismatched footer is neither
       // counted nor chosen.
       s.append(footer_bytes(s.footer(3), 4, 100));
       s.tear_header(5);
       const uint64_t len = s.len();
       const std::string cause = "header/footer generation mismatch (header 5, footer 3)" + std::string(kTorn);
       return Outcome{3,
                      s.footer_offsets[2],
                      "",
                      {start(cause, s.footer_offsets[2], 5, len), recovered(3, s.footer_offsets[2], len, 3),
                       older(s, 5, 3, s.footer_offsets[2], len)}};
     }},

    {"damaged header digest: three agreeing footers outvote one", 3,
     [](const Store& s) {
       // With the header digest damaged, the header's own footer fails. Four footers are
       // checksum-valid, three agree, and their digest becomes the contract. No kOlder event is
       // expected because the header already named generation 3.
       s.append(footer_bytes(s.footer(3), 4, 100));
       s.damage_contract_digest();
       const uint64_t len = s.len();
       const std::string cause =
           "referenced footer failed validation: integrity check failed: create-contract digest mismatch";
       return Outcome{3,
                      s.footer_offsets[2],
                      "",
                      {start(cause, s.footer_offsets[2], 3, len),
                       {kNoMatch, {{"valid_footers", "4"}}},
                       {kConsensus, {{"consensus_digest", default_digest_hex()}, {"agreeing_footers", "3"}}},
                       recovered(3, s.footer_offsets[2], len, 3)}};
     }},

    {"damaged header digest and a single footer: the fresh-file case", 1,
     [](const Store& s) {
       // A single footer cannot be outvoted, so its contract is accepted as the consensus.
       s.damage_contract_digest();
       const std::string cause =
           "referenced footer failed validation: integrity check failed: create-contract digest mismatch";
       return Outcome{1,
                      4096,
                      "",
                      {start(cause, 4096, 1, 4242),
                       {kNoMatch, {{"valid_footers", "1"}}},
                       {kFresh, {{"consensus_digest", default_digest_hex()}}},
                       recovered(1, 4096, 4242, 1)}};
     }},

    {"damaged header digest and two disagreeing footers: failing closed", 1,
     [](const Store& s) {
       // One footer per contract gives no two that agree, so the open fails closed with no
       // recovered event.
       s.append(footer_bytes(s.footer(1), 2, 100));
       s.damage_contract_digest();
       const std::string cause =
           "referenced footer failed validation: integrity check failed: create-contract digest mismatch";
       return Outcome{
           std::nullopt,
           0,
           "integrity check failed: open: " + cause + "; scan-back found no recoverable snapshot",
           {start(cause, 4096, 1, s.len()), {kNoMatch, {{"valid_footers", "2"}}}, {kClosed, {{"valid_footers", "2"}}}}};
     }},

    {"two footers of one generation: the one further into the file", 3,
     [](const Store& s) {
       // An identical generation-3 footer appended later. The expected footer offset is the
       // copy's, and all four footers count as candidates.
       const uint64_t copy = s.append(*s.footer(3).encode());
       s.tear_header(4);
       const uint64_t len = s.len();
       const std::string cause = "header/footer generation mismatch (header 4, footer 3)" + std::string(kTorn);
       return Outcome{
           3,
           copy,
           "",
           {start(cause, s.footer_offsets[2], 4, len), recovered(3, copy, len, 4), older(s, 4, 3, copy, len)}};
     }},

    {"a footer stored as user bytes is not a candidate", 2,
     [](const Store& s) {
       // Generation 3 carries, inside a Metadata segment, a well-formed
       // footer of generation 99 with this file's contract.
       test::CommitPlan plan = test::generation_plan(3);
       // The metadata payload holds a sealed footer of generation 99. The expected result is still
       // three candidates and generation 3, so bytes inside a segment payload are never scanned as
       // footers.
       plan.metadata = footer_bytes(s.footer(2), 99, 4096);
       auto c = test::append_test_commit(s.path, plan);
       // The later c->footer_offset dereferences assume the commit succeeded.
       EXPECT_TRUE(c.ok());
       s.tear_header(4);
       const uint64_t len = s.len();
       const std::string cause = "header/footer generation mismatch (header 4, footer 3)" + std::string(kTorn);
       return Outcome{3,
                      c->footer_offset,
                      "",
                      {start(cause, c->footer_offset, 4, len), recovered(3, c->footer_offset, len, 3),
                       older(s, 4, 3, c->footer_offset, len)}};
     }},

    {"a torn segment that later appends cover hides nothing", 3,
     [](const Store& s) {
       // A crashed commit left a segment header and a few payload bytes;
       // the next commit appended after them. Patched afterwards so that
       // the torn header's length reaches exactly to the end of the file.
       SegmentHeader torn;
       // Payload lengths are left at their defaults for now and patched after the next commit
       // exists.
       torn.segment_type = SegmentType::Metadata;
       torn.segment_id = 900;
       const auto torn_head = torn.encode();
       // Filler first, then the encoded header copied over its start, so ten 0x33 payload bytes
       // follow the header.
       Bytes bytes(torn_head.size() + 10, 0x33);  // sized once: header, then ten payload bytes
       std::copy(torn_head.begin(), torn_head.end(), bytes.begin());
       const uint64_t at = s.append(bytes);
       auto c = test::append_test_commit(s.path, test::generation_plan(4));
       EXPECT_TRUE(c.ok());
       const uint64_t len = s.len();
       // Sets at + header + payload to exactly the file length, so the torn segment claims the
       // whole generation-4 commit, footer included, as its payload.
       torn.payload_length = torn.uncompressed_length = len - at - kSegmentHeaderLen;
       Bytes all = test::read_file(s.path);
       const auto head = torn.encode();
       std::copy(head.begin(), head.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
       test::write_file(s.path, all);
       // The open must still find generation 4 inside the torn segment's claimed span, with four
       // candidates.
       s.tear_header(5);
       const std::string cause = "header/footer generation mismatch (header 5, footer 4)" + std::string(kTorn);
       return Outcome{4,
                      c->footer_offset,
                      "",
                      {start(cause, c->footer_offset, 5, len), recovered(4, c->footer_offset, len, 4),
                       older(s, 5, 4, c->footer_offset, len)}};
     }},
};

// Each case gets a fresh directory and store. The file digest is taken after prepare, so the final
// check shows the open never writes, even while it recovers.
TEST(FooterRecovery, CasesByTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Store s = make_store(dir, "s.zbs", c.generations);
    const Outcome want = c.prepare(s);
    const Digest32 before = test::file_digest(s.path);

    // Collects what is logged while it lives; these are the events expect_events checks.
    log::CaptureSink capture;
    OpenRegistry registry;
    auto opened = open_store_file(s.path, registry);
    if (want.generation) {
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      const FileEngine& e = (*opened)->engine();
      EXPECT_EQ(e.generation(), *want.generation);
      // The in-memory header follows the chosen footer, not the on-disk one.
      EXPECT_EQ(e.io.header.generation, *want.generation);
      EXPECT_EQ(e.io.header.footer_offset, want.footer_offset);
      // The expected count says every generation after the first added exactly one collection in
      // the stores these cases build.
      EXPECT_EQ(e.catalog.tables.collections.size(), *want.generation - 1);
      // What the header on disk named stays beside the footer chosen.
      EXPECT_EQ(e.io.header_on_disk, HeaderMark::of(s.header()));
      auto snap = e.snapshot.load();
      // The published snapshot must agree with the engine's header on generation and offset.
      EXPECT_EQ(snap->generation, *want.generation);
      EXPECT_EQ(snap->footer_offset, want.footer_offset);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind(), ErrorKind::Integrity);
      // Both kind and full text are compared, so cause wording in recovery is part of the
      // contract.
      EXPECT_EQ(opened.error().to_string(), want.error);
    }
    expect_events(capture.events(), want.events);
    EXPECT_EQ(test::file_digest(s.path), before) << "the open wrote to the file";
  }
}

// ------------------------------------------------------------ what may fall back

TEST(FooterRecovery, OnlyDamageFallsBack) {
  // Only the cause tag decides whether an error is damage. Short reads and unverified bytes count
  // as damage; untagged errors, verified payloads, errno failures and refused ids do not.
  const ErrorCause kShort = ErrorCause::ShortRead;
  const ErrorCause kUnverified = ErrorCause::UnverifiedBytes;
  struct Kind {
    Error error;
    bool damage;
  };
  const Kind kinds[] = {
      {Error::io_message("failed to fill whole buffer").with_cause(kShort), true},
      {Error::format("segment magic mismatch").with_cause(kUnverified), true},
      {Error::integrity("segment payload checksum mismatch").with_cause(kUnverified), true},
      {Error::serde("bad footer body").with_cause(kUnverified), true},
      // The compression code of a header is covered by no checksum.
      {Error::unsupported("segment is LZ4-compressed").with_cause(kUnverified), true},
      // Kinds and texts alone say nothing: untagged, they are not damage.
      {Error::format("x"), false},
      {Error::integrity("x"), false},
      {Error::serde("x"), false},
      {Error::io_message("failed to fill whole buffer"), false},
      // Decoded from a payload whose checksum held: its writer stored it so.
      {Error::format("FrameCatalog chain mixes v2 and v1 wire formats; rebuild required")
           .with_cause(ErrorCause::VerifiedPayload),
       false},
      {Error::io(EIO), false},
      {Error::io(ENOSPC), false},
      {Error::unsupported("build_codec_cache: codec 1: not built"), false},
      {Error::bug("valid frame ID from decoded catalog"), false},
      // A refused stored id sits in bytes whose checksums hold: not damage.
      {invalid_stored_id_error("collection", Error::format("collection id must be non-zero")), false},
      {Error::other("x"), false},
      {Error::compression("x"), false},
  };
  for (const Kind& k : kinds) EXPECT_EQ(is_damage_error(k.error), k.damage) << k.error.to_string();
  // The stored-id wrapper tags its error so is_damage_error can tell it apart from checksum
  // damage.
  EXPECT_EQ(invalid_stored_id_error("frame", Error::format("frame id must be non-zero")).cause(),
            ErrorCause::InvalidStoredId);
}

// Loads normally except for one generation, which fails with `error`.
SnapshotLoader failing_at(uint64_t generation, Error error) {
  // The loader replaces the real one. The chosen generation fails with exactly `error`, every
  // other generation loads for real, and a successful load is reduced to an ok status.
  return [generation, error](int fd, const TocFooterBody& body) -> Status {
    if (body.generation == generation) return error;
    Result<LoadedSnapshot> loaded = load_snapshot_roots(fd, body);
    if (!loaded.ok()) return std::move(loaded).error();
    return ok_status();
  };
}

// `error` as a read of the frame-catalog segment that generation
// `generation` wrote would make it.
Error in_frames_of(const Store& s, uint64_t generation, Error error) {
  // Attaches the segment id and offset of that generation's frame-catalog root. A tagged error
  // then reads as a failure inside that commit's own segment, or inside an older one.
  const SegmentRef ref = *s.footer(generation).body.catalog_root(CatalogTableKind::Frame);
  return std::move(error).in_segment(ref.segment_id, ref.offset);
}

// Calls choose_footer directly with a loader that fails only at generation 3. Falling back to 2 is
// allowed only for tagged damage inside generation 3's own segment. Anything else ends the choice,
// and damage in generation 2's segment is refused because generation 3 depends on it too.
TEST(FooterRecovery, ErrorsOtherThanOwnCommitDamageEndTheOpen) {
  ScratchDir dir;
  Store s = make_store(dir, "s.zbs", 3);
  const int fd = s.open_rw();
  const FileHeader header = s.header();
  const Error short_read = Error::io_message("failed to fill whole buffer").with_cause(ErrorCause::ShortRead);
  const Error checksum = Error::integrity("segment checksum mismatch").with_cause(ErrorCause::UnverifiedBytes);
  const Error bad = Error::format("bad").with_cause(ErrorCause::UnverifiedBytes);
  // Generation 2's frame-catalog root: the segment the refusal message must name.
  const SegmentRef older = *s.footer(2).body.catalog_root(CatalogTableKind::Frame);
  // Expected refusal prefix; the original error's own text follows it.
  const std::string refused = "integrity check failed: open: segment " + n(older.segment_id) + " at offset " +
                              n(older.offset) +
                              " is damaged and generations 2 to 3 depend on it; refusing to fall "
                              "back to an older snapshot: ";

  struct LoadCase {
    const char* name;
    // When false, the failure hits the referenced footer. When true, the mismatch starts the scan
    // and generation 3 fails as a candidate.
    bool torn;  // the header names generation 4, so the scan runs
    Error error;
    std::optional<uint64_t> recovered;  // none: the open ends
    std::string text;                   // of the error it ends with; empty: `error`'s own
  };
  // Several cases share one descriptor and read-only calls. The errors built with in_frames_of
  // read footers of the untouched store.
  const LoadCase cases[] = {
      {"referenced: unsupported seam", false, Error::unsupported("build_codec_cache: codec 1: not built"), {}, ""},
      {"referenced: system error", false, Error::io(EIO), {}, ""},
      {"referenced: internal stop", false, Error::bug("broken invariant"), {}, ""},
      {"referenced: short read in its own commit", false, in_frames_of(s, 3, short_read), 2, ""},
      {"referenced: checksum in its own commit", false, in_frames_of(s, 3, checksum), 2, ""},
      {"referenced: untagged integrity", false, in_frames_of(s, 3, Error::integrity("x")), {}, ""},
      {"referenced: damage that names no segment", false, checksum, {}, ""},
      {"referenced: damage in an older commit",
       false,
       in_frames_of(s, 2, checksum),
       {},
       refused + checksum.to_string()},
      {"candidate: unsupported seam", true, Error::unsupported("text analysis is not built"), {}, ""},
      {"candidate: system error", true, Error::io(EIO), {}, ""},
      {"candidate: damage in its own commit", true, in_frames_of(s, 3, bad), 2, ""},
      {"candidate: damage in an older commit", true, in_frames_of(s, 2, bad), {}, refused + bad.to_string()},
      {"referenced: refused stored id",
       false,
       invalid_stored_id_error("frame", Error::format("frame id must be non-zero")),
       {},
       ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = header;
    if (c.torn) h.generation = 4;
    log::CaptureSink capture;
    // Only the header copy changes between cases. The file itself is never altered.
    auto r = choose_footer(fd, h, failing_at(3, c.error));
    if (c.recovered) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->footer.body.generation, *c.recovered);
      // Every fallback here lands on generation 2's footer.
      EXPECT_EQ(r->footer_offset, s.footer_offsets[1]);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.text.empty()) {
        // With no expected text, the error must come back unchanged, neither wrapped nor retagged.
        EXPECT_EQ(r.error(), c.error);
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Integrity);
        EXPECT_EQ(r.error().to_string(), c.text);
      }
      // No rejection event: nothing older was tried.
      for (const auto& e : capture.events()) EXPECT_NE(e.message, kRejected);
    }
  }
  ::close(fd);
}

// Fault injection on pread. From call 0, even the referenced footer read fails, and the open
// returns EIO before any scan event. From call 2, the prologue and body reads succeed and the
// first scan read fails.
TEST(FooterRecovery, ReadFailuresEndTheOpen) {
  ScratchDir dir;
  Store s = make_store(dir, "s.zbs", 3);
  const int fd = s.open_rw();

  const FileHeader header = s.header();
  // The referenced footer cannot be read: no scan.
  {
    log::CaptureSink capture;
    test::FaultLayer faults;
    faults.from(test::Call::Pread, 0, test::Fault::fail(EIO));
    auto r = open_with_recovery(fd, header);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().io_errno(), EIO);
    EXPECT_TRUE(capture.events().empty());
  }
  // The referenced footer reads (prologue and body) but its generation
  // disagrees; the scan's first read fails and ends the open.
  {
    FileHeader torn = header;
    torn.generation = 4;
    log::CaptureSink capture;
    test::FaultLayer faults;
    faults.from(test::Call::Pread, 2, test::Fault::fail(EIO));
    auto r = open_with_recovery(fd, torn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().io_errno(), EIO);
    // The start event is logged before the scan's first read, so exactly one event remains.
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, kStart);
  }
  ::close(fd);
}

// ------------------------------------------------------------ the walk

TEST(FooterScan, FindsEveryFooterOnceWhateverTheChunkSize) {
  ScratchDir dir;
  Store s = make_store(dir, "s.zbs", 3);
  // A damaged stretch (a torn append) and then a whole footer, so the walk
  // must search byte by byte, across chunk borders, to find it.
  Bytes garbage(300, 0xA5);
  // Filler with a Z every 37 bytes, so partial magic starts are scattered across the stretch.
  for (size_t i = 0; i < garbage.size(); i += 37) garbage[i] = 'Z';
  garbage[100] = 'Z';
  garbage[101] = 'B';
  garbage[102] = 'T';
  garbage[103] = 'C';  // a magic with nothing valid behind it
  s.append(garbage);
  const uint64_t copy = s.append(*s.footer(3).encode());
  s.append(Bytes{'Z', 'B', 'T'});  // a magic cut by the end of the file

  const int fd = s.open_rw();
  const uint64_t len = s.len();
  const std::vector<uint64_t> want = {4096, s.footer_offsets[1], s.footer_offsets[2], copy};
  std::vector<size_t> chunk_sizes = {kRecoveryScanChunkLen};
  for (size_t c = 128; c <= 420; ++c) chunk_sizes.push_back(c);
  for (size_t chunk : chunk_sizes) {
    auto found = scan_footer_candidates(fd, len, chunk);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    std::vector<uint64_t> got;
    for (const auto& f : *found) got.push_back(f.offset);
    ASSERT_EQ(got, want) << "chunk " << chunk;
    // The appended copy must decode to the same footer as generation 3's original.
    EXPECT_EQ((*found)[3].footer, s.footer(3));
  }
  // A file of just the header holds no candidate.
  auto none = scan_footer_candidates(fd, 4096);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ::close(fd);
}

// A fake segment header at `at` of `bytes` claiming a payload up to `end`,
// with a checksum that matches nothing.
void put_fake_segment(Bytes& bytes, uint64_t at, uint64_t end) {
  // The 0x5A-filled checksum is meant to fail, so the span the header claims is hashed but never
  // accepted.
  SegmentHeader h;
  h.segment_type = SegmentType::Metadata;
  h.segment_id = 77;
  h.payload_length = h.uncompressed_length = end - at - kSegmentHeaderLen;
  h.checksum.fill(0x5A);
  const auto head = h.encode();
  std::copy(head.begin(), head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// A fake footer prologue at `at` claiming a body up to `end`.
void put_fake_footer(Bytes& bytes, uint64_t at, uint64_t end) {
  // Writes magic, version, prologue length and body length at the offsets shown, little-endian.
  // The other prologue bytes keep the 0xC3 filler.
  uint8_t* p = bytes.data() + at;
  std::copy(kTocMagic.begin(), kTocMagic.end(), p);
  store_le16(p + 4, kTocVersion);
  store_le16(p + 6, kTocPrologueLen);
  store_le64(p + 16, end - at - kTocPrologueLen);
}

// Every fake header in a damaged stretch claims a length that fits the file,
// so checking each would hash up to its claimed end: with one fake every
// 128 bytes, the stretch would be hashed once per fake before it. The walk
// hashes it a few times over at most, and still finds every real footer.
TEST(FooterScan, DamagedStretchIsHashedAFewTimesOverAtMost) {
  // 256 KiB of 0xC3 after a three-generation store, with a fake every 128 bytes that alternates
  // between segment header and footer prologue.
  constexpr uint64_t kStretch = 256 * 1024;
  constexpr uint64_t kStep = 128;
  struct Pattern {
    const char* name;
    // The claimed end of the fake at `at`, in a stretch [begin, end).
    std::function<uint64_t(uint64_t at, uint64_t begin, uint64_t end)> claim;
  };
  const Pattern patterns[] = {
      {"every fake reaches the end of the file", [](uint64_t, uint64_t, uint64_t end) { return end; }},
      {"each fake reaches a little past the one before",
       [](uint64_t at, uint64_t, uint64_t end) { return std::min(end, at + kStretch / 2); }},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    ScratchDir dir;
    Store s = make_store(dir, "s.zbs", 3);
    Bytes all = test::read_file(s.path);
    const uint64_t begin = all.size();
    all.resize(begin + kStretch, 0xC3);
    const uint64_t end = all.size();
    // The loop condition leaves room for a whole prologue before the end of the file.
    for (uint64_t at = begin, i = 0; at + kTocPrologueLen < end; at += kStep, ++i) {
      const uint64_t claim = pattern.claim(at, begin, end);
      // A claim shorter than a prologue is not written.
      if (claim < at + kTocPrologueLen) continue;
      if (i % 2 == 0) {
        put_fake_segment(all, at, claim);
      } else {
        put_fake_footer(all, at, claim);
      }
    }
    test::write_file(s.path, all);

    const int fd = s.open_rw();
    test::FaultLayer faults;
    // FaultLayer here only records calls. The sum counts bytes actually read and treats failed or
    // empty reads as zero.
    auto found = scan_footer_candidates(fd, end, 4096);
    uint64_t read = 0;
    for (const auto& call : faults.log(test::kReadCalls))
      read += call.result > 0 ? static_cast<uint64_t>(call.result) : 0;
    ::close(fd);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    std::vector<uint64_t> got;
    for (const auto& f : *found) got.push_back(f.offset);
    // The fakes must not hide the three real footers before the stretch, and none of them may be
    // returned.
    EXPECT_EQ(got, (std::vector<uint64_t>{4096, s.footer_offsets[1], s.footer_offsets[2]}));
    // Hashing each fake's claim would read about kStretch / kStep * kStretch
    // / 2 bytes (256 MiB); the bound is 2 * 3 passes of the stretch, plus
    // the reads of the search and of the whole structures before it.
    EXPECT_LE(read, 10 * end) << read << " bytes read for a file of " << end;
  }
}

TEST(FooterScan, ContractHelpers) {
  // The two contracts differ only in one reserved byte, which is still enough for their digests to
  // differ.
  const TocFooter mine = TocFooter::initial(1, CreateContractV1{});
  CreateContractV1 other;
  other.reserved_tail[0] = 1;
  const TocFooter theirs = TocFooter::initial(2, other);
  FileHeader header;
  header.contract_digest = CreateContractV1{}.digest();
  // The contract check compares a footer's contract digest with the header's stored digest, and a
  // mismatch is an Integrity error with this exact message.
  EXPECT_TRUE(check_footer_contract(mine, header).ok());
  Status st = check_footer_contract(theirs, header);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(st.error().message(), "create-contract digest mismatch");

  const std::vector<FooterCandidate> list = {{mine, 4096}, {theirs, 5000}};
  // The cursor is advanced by each call. Each result pairs a pointer into `list`, so the list must
  // outlive it, with that candidate's digest. Past the end, the result is empty.
  size_t pos = 0;
  auto a = next_footer_contract_digest(list, &pos);
  auto b = next_footer_contract_digest(list, &pos);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, &list[0]);
  EXPECT_EQ(a->second, CreateContractV1{}.digest());
  EXPECT_EQ(b->second, other.digest());
  EXPECT_FALSE(next_footer_contract_digest(list, &pos));
}

}  // namespace
}  // namespace zorbet
