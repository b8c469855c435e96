#include "file/store/recovery.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "base/log.h"
#include "base/sys_io.h"
#include "base/uuid.h"
#include "file/store/segment_header.h"
#include "file/store/toc_io.h"

namespace zorbet {

namespace {

const log::Target kTarget{"zorbet::recovery"};
// The largest fixed-size structure head the walk looks at (a footer prologue).
constexpr size_t kMinChunkLen = 128;

std::string num(uint64_t v) { return std::to_string(v); }

bool magic_at(ByteSpan bytes, const std::array<uint8_t, 4>& magic) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

// A read-only window over the file, refilled in chunks of at most
// `chunk_len` bytes (never more than what is left of the file).
class ScanWindow {
 public:
  ScanWindow(int fd, uint64_t file_len, size_t chunk_len)
      : fd_(fd), file_len_(file_len), chunk_len_(std::max(chunk_len, kMinChunkLen)) {}

  uint64_t file_len() const { return file_len_; }

  // Exactly the bytes [pos, pos + n). REQUIRES: n <= file_len - pos and
  // n <= kMinChunkLen.
  Result<ByteSpan> view(uint64_t pos, size_t n) {
    if (!holds(pos, n)) ZORBET_TRY(fill(pos));
    return ByteSpan(buf_).subspan(static_cast<size_t>(pos - start_), n);
  }

  // At least one and at most `max_n` bytes from `pos` on: whatever the
  // current chunk holds, or a new chunk starting at `pos`.
  // REQUIRES: pos < file_len.
  Result<ByteSpan> view_up_to(uint64_t pos, uint64_t max_n) {
    if (!holds(pos, 1)) ZORBET_TRY(fill(pos));
    size_t at = static_cast<size_t>(pos - start_);
    size_t n = static_cast<size_t>(std::min<uint64_t>(max_n, buf_.size() - at));
    return ByteSpan(buf_).subspan(at, n);
  }

  // BLAKE3 of the bytes [begin, end), streamed chunk by chunk.
  Result<Digest32> digest(uint64_t begin, uint64_t end) {
    Blake3Hasher hasher;
    for (uint64_t pos = begin; pos < end;) {
      ZORBET_ASSIGN_OR_RETURN(ByteSpan part, view_up_to(pos, end - pos));
      hasher.update(part);
      pos += part.size();
    }
    return hasher.finalize();
  }

 private:
  bool holds(uint64_t pos, size_t n) const {
    return pos >= start_ && pos - start_ <= buf_.size() && n <= buf_.size() - (pos - start_);
  }

  Status fill(uint64_t pos) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_len_, file_len_ - pos));
    buf_.resize(len);
    start_ = pos;
    Status st = sys::pread_exact(fd_, buf_, pos);
    if (!st.ok()) buf_.clear();
    return st;
  }

  int fd_;
  uint64_t file_len_;
  size_t chunk_len_;
  uint64_t start_ = 0;
  Bytes buf_;
};

// What stands at one position of the walk.
struct Structure {
  uint64_t length = 0;  // 0: nothing parses here
  std::optional<TocFooter> footer;
};

// Keeps the walk's hashing linear in a damaged stretch. Every segment header
// or footer prologue that parses there claims a length, and checking it means
// hashing everything up to its claimed end; a stretch full of such fakes
// would have each of its bytes hashed once per fake before it. So the ends of
// the checks that failed are remembered (the kPasses largest), and a check
// whose range lies mostly in bytes that failed checks have already hashed
// kPasses times is not made: the structure counts as not parsing there, and
// the walk moves on byte by byte. Only checks that start later than every
// remembered one are asked about (the walk only moves forward), so a byte
// below the kPasses-th largest remembered end lies in at least kPasses
// failed ranges. A check is made when at least half of its range lies past
// that end; each byte is then hashed in at most kPasses such halves, and a
// check costs at most twice its half, so a stretch of n bytes costs at most
// 2 * kPasses * n bytes of hashing, plus one pass for every structure that
// checks. Fewer than kPasses failed checks never hold a check back, so a
// file with a damaged spot or two is walked exactly as before.
class HashBudget {
 public:
  static constexpr size_t kPasses = 3;

  // Whether to hash [begin, end) for a structure at `begin` or after.
  bool worth_hashing(uint64_t begin, uint64_t end) const {
    if (failed_ends_.size() < kPasses) return true;
    const uint64_t covered = failed_ends_.front();  // the kPasses-th largest
    const uint64_t fresh_from = std::max(begin, covered);
    if (fresh_from >= end) return false;
    return 2 * (end - fresh_from) >= end - begin;
  }

  // A check of a range ending at `end` failed.
  void failed(uint64_t end) {
    if (failed_ends_.size() < kPasses) {
      failed_ends_.insert(std::upper_bound(failed_ends_.begin(), failed_ends_.end(), end), end);
    } else if (end > failed_ends_.front()) {
      failed_ends_.erase(failed_ends_.begin());
      failed_ends_.insert(std::upper_bound(failed_ends_.begin(), failed_ends_.end(), end), end);
    }
  }

 private:
  std::vector<uint64_t> failed_ends_;  // ascending, at most kPasses
};

Result<Structure> segment_at(ScanWindow& win, HashBudget& budget, uint64_t pos) {
  const uint64_t remain = win.file_len() - pos;
  if (remain < kSegmentHeaderLen) return Structure{};
  std::array<uint8_t, kSegmentHeaderLen> head{};
  {
    ZORBET_ASSIGN_OR_RETURN(ByteSpan bytes, win.view(pos, kSegmentHeaderLen));
    if (!magic_at(bytes, kSegmentMagic)) return Structure{};
    std::copy(bytes.begin(), bytes.end(), head.begin());
  }
  Result<SegmentHeader> header = SegmentHeader::decode(head);
  if (!header.ok() || !header->check_lengths().ok()) return Structure{};
  if (header->payload_length > remain - kSegmentHeaderLen) return Structure{};
  const uint64_t begin = pos + kSegmentHeaderLen;
  const uint64_t end = begin + header->payload_length;
  if (!budget.worth_hashing(pos, end)) return Structure{};
  ZORBET_ASSIGN_OR_RETURN(Digest32 digest, win.digest(begin, end));
  // A torn segment that later appends happen to cover fails here instead of
  // hiding the commits written after it.
  if (digest != header->checksum) {
    budget.failed(end);
    return Structure{};
  }
  return Structure{kSegmentHeaderLen + header->payload_length, std::nullopt};
}

Result<Structure> footer_at(ScanWindow& win, HashBudget& budget, int fd, uint64_t pos) {
  const uint64_t remain = win.file_len() - pos;
  if (remain < kTocPrologueLen) return Structure{};
  std::array<uint8_t, kTocPrologueLen> prologue{};
  {
    ZORBET_ASSIGN_OR_RETURN(ByteSpan bytes, win.view(pos, kTocPrologueLen));
    if (!magic_at(bytes, kTocMagic)) return Structure{};
    std::copy(bytes.begin(), bytes.end(), prologue.begin());
  }
  Result<uint64_t> total = TocFooter::decode_prologue(prologue);
  if (!total.ok() || *total > remain) return Structure{};
  // The body digest is checked in place before anything is allocated for
  // the footer, so a prologue with a made-up length costs no memory.
  const uint64_t end = pos + *total;
  if (!budget.worth_hashing(pos, end)) return Structure{};
  ZORBET_ASSIGN_OR_RETURN(Digest32 digest, win.digest(pos + kTocPrologueLen, end));
  if (std::memcmp(digest.data(), prologue.data() + 24, digest.size()) != 0) {
    budget.failed(end);
    return Structure{};
  }
  Structure found{*total, std::nullopt};
  Result<TocFooter> footer = read_toc_footer_at(fd, pos);
  if (footer.ok()) {
    found.footer = std::move(footer).value();
  } else if (!is_damage_error(footer.error())) {
    return std::move(footer).error();
  }
  return found;
}

Result<Structure> structure_at(ScanWindow& win, HashBudget& budget, int fd, uint64_t pos) {
  ZORBET_ASSIGN_OR_RETURN(Structure seg, segment_at(win, budget, pos));
  if (seg.length != 0) return seg;
  return footer_at(win, budget, fd, pos);
}

// The first position at or after `from` that shows a segment or footer
// magic with room for the magic itself, or none.
Result<std::optional<uint64_t>> next_magic(ScanWindow& win, uint64_t from) {
  const uint64_t len = win.file_len();
  uint64_t pos = from;
  while (pos < len && len - pos >= 4) {
    ZORBET_ASSIGN_OR_RETURN(ByteSpan part, win.view_up_to(pos, len - pos));
    const void* hit = std::memchr(part.data(), 'Z', part.size());
    if (hit == nullptr) {
      pos += part.size();
      continue;
    }
    const uint64_t at = pos + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - part.data());
    if (len - at < 4) return std::optional<uint64_t>();
    ZORBET_ASSIGN_OR_RETURN(ByteSpan four, win.view(at, 4));
    if (magic_at(four, kSegmentMagic) || magic_at(four, kTocMagic)) return std::optional<uint64_t>(at);
    pos = at + 1;
  }
  return std::optional<uint64_t>();
}

// The position-ordered try list: highest generation first; of equal
// generations the one further into the file.
void order_for_trying(std::vector<FooterCandidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const FooterCandidate& a, const FooterCandidate& b) {
    if (a.generation() != b.generation()) return a.generation() > b.generation();
    return a.offset > b.offset;
  });
}

std::string hex_digest(const Digest32& d) { return to_hex(d.data(), d.size()); }

// The consensus among candidates of which none matches the header's digest.
std::vector<FooterCandidate> settle_consensus(std::vector<FooterCandidate> candidates) {
  std::vector<std::pair<const FooterCandidate*, Digest32>> pairs;
  size_t pos = 0;
  while (auto next = next_footer_contract_digest(candidates, &pos)) pairs.push_back(*next);

  if (pairs.size() == 1) {
    log::warn(kTarget, "open: single valid footer is its own contract consensus (fresh-file case)",
              {{"consensus_digest", hex_digest(pairs[0].second)}});
    return {*pairs[0].first};
  }

  struct Group {
    size_t size = 0;
    uint64_t first_offset = UINT64_MAX;
  };
  std::map<Digest32, Group> groups;
  for (const auto& [cand, digest] : pairs) {
    Group& g = groups[digest];
    ++g.size;
    g.first_offset = std::min(g.first_offset, cand->offset);
  }
  const Digest32* best = nullptr;
  Group best_group;
  for (const auto& [digest, g] : groups) {
    if (best == nullptr || g.size > best_group.size ||
        (g.size == best_group.size && g.first_offset < best_group.first_offset)) {
      best = &digest;
      best_group = g;
    }
  }
  if (best == nullptr || best_group.size < 2) {
    log::warn(kTarget, "open: multiple valid footers disagree on the contract with no 2+ consensus; failing closed",
              {{"valid_footers", num(pairs.size())}});
    return {};
  }
  log::warn(kTarget, "open: contract consensus established from agreeing valid footers; header digest region bypassed",
            {{"consensus_digest", hex_digest(*best)}, {"agreeing_footers", num(best_group.size)}});
  std::vector<FooterCandidate> agreeing;
  for (const auto& [cand, digest] : pairs) {
    if (digest == *best) agreeing.push_back(*cand);
  }
  return agreeing;
}

}  // namespace

bool is_damage_error(const Error& error) { return error.is_damage(); }

Status check_footer_contract(const TocFooter& footer, const FileHeader& header) {
  if (footer.body.create_contract.digest() != header.contract_digest) {
    return Error::integrity("create-contract digest mismatch");
  }
  return ok_status();
}

std::optional<std::pair<const FooterCandidate*, Digest32>> next_footer_contract_digest(
    const std::vector<FooterCandidate>& candidates, size_t* pos) {
  if (*pos >= candidates.size()) return std::nullopt;
  const FooterCandidate& cand = candidates[(*pos)++];
  return std::make_pair(&cand, cand.footer.body.create_contract.digest());
}

Result<std::vector<FooterCandidate>> scan_footer_candidates(int fd, uint64_t file_len, size_t chunk_len) {
  std::vector<FooterCandidate> found;
  if (file_len <= kFileHeaderSize) return found;
  ScanWindow win(fd, file_len, chunk_len);
  HashBudget budget;
  uint64_t pos = kFileHeaderSize;
  bool damaged = false;
  while (pos < file_len) {
    if (damaged) {
      ZORBET_ASSIGN_OR_RETURN(std::optional<uint64_t> next, next_magic(win, pos));
      if (!next) break;
      pos = *next;
    }
    ZORBET_ASSIGN_OR_RETURN(Structure s, structure_at(win, budget, fd, pos));
    if (s.length == 0) {
      damaged = true;
      ++pos;
      continue;
    }
    damaged = false;
    if (s.footer) found.push_back(FooterCandidate{std::move(*s.footer), pos, pos + s.length});
    pos += s.length;
  }
  return found;
}

std::optional<Error> refuse_older_fallback(const Error& load_error, uint64_t footer_offset, uint64_t newest_generation,
                                           const std::vector<FooterPlace>& footers) {
  const std::optional<SegmentLocation>& at = load_error.segment();
  if (!at) return load_error;  // damage that cannot be placed is not passed over
  // The footer's own commit: from the end of the footer before it (or the
  // file header) up to the footer.
  uint64_t commit_start = kFileHeaderSize;
  for (const FooterPlace& f : footers) {
    if (f.offset < footer_offset) commit_start = std::max(commit_start, f.end);
  }
  if (at->offset >= commit_start && at->offset < footer_offset) return std::nullopt;

  // The commit that wrote the segment is the one whose footer comes first
  // after it; every generation from there to the newest reads it.
  uint64_t from = newest_generation;
  uint64_t first_after = UINT64_MAX;
  for (const FooterPlace& f : footers) {
    if (f.offset > at->offset && f.offset < first_after) {
      first_after = f.offset;
      from = std::min(f.generation, newest_generation);
    }
  }
  const std::string dropped = from == newest_generation
                                  ? "generation " + num(from) + " depends"
                                  : "generations " + num(from) + " to " + num(newest_generation) + " depend";
  return Error::integrity("open: segment " + num(at->segment_id) + " at offset " + num(at->offset) +
                          " is damaged and " + dropped +
                          " on it; refusing to fall back to an older snapshot: " + load_error.to_string());
}

Result<RecoveredFooter> choose_footer(int fd, const FileHeader& header, const SnapshotLoader& loader,
                                      size_t scan_chunk_len) {
  // The footer the header names is the answer when it is whole, of the
  // header's contract and generation, and its snapshot loads; otherwise
  // `cause` says why not, and a non-damage error ends the open here.
  std::string cause;
  // Set when that footer is whole but its snapshot met damage: whether an
  // older footer may stand in depends on where the damage lies, which the
  // scan below tells.
  std::optional<Error> referenced_damage;
  std::optional<FooterPlace> referenced;
  {
    Result<TocFooter> footer = read_toc_footer_at(fd, header.footer_offset);
    if (!footer.ok()) {
      if (!is_damage_error(footer.error())) return std::move(footer).error();
      cause = "referenced footer failed validation: " + footer.error().to_string();
    } else if (Status st = check_footer_contract(*footer, header); !st.ok()) {
      cause = "referenced footer failed validation: " + st.error().to_string();
    } else if (footer->body.generation != header.generation) {
      cause = "header/footer generation mismatch (header " + num(header.generation) + ", footer " +
              num(footer->body.generation) + ") \xE2\x80\x94 torn header rewrite suspected";
    } else {
      Status loaded = loader(fd, footer->body);
      if (loaded.ok()) return RecoveredFooter{std::move(footer).value(), header.footer_offset};
      if (!is_damage_error(loaded.error())) return std::move(loaded).error();
      cause = "snapshot roots under the referenced footer failed to load: " + loaded.error().to_string();
      referenced_damage = std::move(loaded).error();
    }
    if (footer.ok() && check_footer_contract(*footer, header).ok()) {
      referenced = FooterPlace{header.footer_offset, 0, footer->body.generation};
    }
  }

  // Announce the scan-back, then measure the file again: that second length
  // bounds the walk, since another process may be appending meanwhile.
  ZORBET_ASSIGN_OR_RETURN(const uint64_t announced_len, sys::file_size(fd));
  log::warn(kTarget, "open: header-referenced TOC footer unusable or suspect; starting scan-back recovery",
            {{"cause", cause},
             {"header_footer_offset", num(header.footer_offset)},
             {"header_generation", num(header.generation)},
             {"file_len", num(announced_len)}});
  ZORBET_ASSIGN_OR_RETURN(const uint64_t file_len, sys::file_size(fd));

  // Every whole footer between the header and that length, and where each
  // lies: the places tell which commit a damaged segment belongs to.
  ZORBET_ASSIGN_OR_RETURN(std::vector<FooterCandidate> candidates,
                          scan_footer_candidates(fd, file_len, scan_chunk_len));
  std::vector<FooterPlace> places;
  places.reserve(candidates.size());
  for (const FooterCandidate& cand : candidates) places.push_back({cand.offset, cand.end, cand.generation()});

  // The footers of the header's contract; when none has it, the header's
  // digest is not trusted and the footers' own consensus decides.
  std::vector<FooterCandidate> matching;
  for (FooterCandidate& cand : candidates) {
    if (check_footer_contract(cand.footer, header).ok()) matching.push_back(std::move(cand));
  }
  std::vector<FooterCandidate> to_try;
  if (!matching.empty()) {
    to_try = std::move(matching);
  } else if (!candidates.empty()) {
    log::warn(kTarget,
              "open: header create-contract digest matches NO checksum-valid footer \xE2\x80\x94 header digest "
              "region untrusted; falling back to footer-consensus contract validation",
              {{"valid_footers", num(candidates.size())}});
    to_try = settle_consensus(std::move(candidates));
  }
  order_for_trying(to_try);

  // An older snapshot may stand in only for damage inside the failing
  // footer's own commit; damage in an earlier commit, which later
  // generations read too, ends the open.
  uint64_t newest = to_try.empty() ? 0 : to_try.front().generation();
  if (referenced) newest = std::max(newest, referenced->generation);
  if (referenced_damage) {
    if (auto refusal = refuse_older_fallback(*referenced_damage, header.footer_offset, newest, places)) {
      return std::move(*refusal);
    }
  }

  // Newest first; the first whose snapshot loads wins.
  for (FooterCandidate& cand : to_try) {
    Status loaded = loader(fd, cand.footer.body);
    if (loaded.ok()) {
      const uint64_t distance = file_len > cand.offset ? file_len - cand.offset : 0;
      const uint64_t scanned = file_len > kFileHeaderSize ? file_len - kFileHeaderSize : 0;
      log::warn(kTarget, "open: scan-back recovered the most recent durable snapshot",
                {{"recovered_generation", num(cand.generation())},
                 {"recovered_footer_offset", num(cand.offset)},
                 {"scan_distance_bytes", num(distance)},
                 {"bytes_scanned", num(scanned)},
                 {"valid_candidates", num(to_try.size())}});
      // Said apart, and plainly: the commits the header vouches for beyond
      // this snapshot are not in the store as opened.
      if (cand.generation() < header.generation) {
        log::warn(kTarget,
                  "open: the store opens at an older generation than its header names; the commits after it "
                  "are not read",
                  {{"header_generation", num(header.generation)},
                   {"opened_generation", num(cand.generation())},
                   {"unread_bytes", num(file_len > cand.end ? file_len - cand.end : 0)},
                   {"file_len", num(file_len)}});
      }
      return RecoveredFooter{std::move(cand.footer), cand.offset};
    }
    // Only damage in this footer's own commit lets an older snapshot stand
    // in for this one.
    if (!is_damage_error(loaded.error())) return std::move(loaded).error();
    if (auto refusal = refuse_older_fallback(loaded.error(), cand.offset, newest, places)) {
      return std::move(*refusal);
    }
    log::warn(kTarget, "open: scan-back candidate rejected (snapshot roots failed to load); trying the next generation",
              {{"candidate_generation", num(cand.generation())},
               {"candidate_offset", num(cand.offset)},
               {"error", loaded.error().to_string()}});
  }

  // No footer loaded: the referenced footer's failure is the one reported.
  return Error::integrity("open: " + cause + "; scan-back found no recoverable snapshot");
}

}  // namespace zorbet
