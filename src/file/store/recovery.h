// Choosing the TOC footer an open trusts.
//
// A commit appends its segments, then its footer, and only then rewrites the
// header's footer offset and generation, so a crash, a torn header rewrite
// or a damaged tail can leave a header that names a footer which is missing,
// broken, of another generation, or whose snapshot no longer loads. The open
// first tries the footer the header names; when that one is damaged it walks
// the file for footers, keeps those whose create contract matches the
// header's digest (or, failing that, a consensus among them), and takes the
// newest one whose snapshot loads.
//
// What counts as damage. Only errors tagged as coming from bytes that no
// holding checksum covers (segment headers, footer prologues and bodies,
// payloads whose checksum fails) or from a read that met the end of the file
// let recovery fall back to an older footer (Error::is_damage). Anything
// else ends the open with that error: a failed system call, an Unsupported
// seam, an internal "BUG: " stop, a stored id the allocator refuses, or an
// error decoded from a payload whose checksum held (its writer stored it so,
// or it is a format this version does not read). Opening an older snapshot
// in its place would drop every later commit as soon as the next commit
// lands on top of it.
//
// Where the damage lies. Even damage lets an older footer stand in only when
// the damaged segment lies inside the failing footer's own commit: between
// the end of the footer before it (or the file header) and the footer
// itself, the torn or unsynced tail of a commit. A damaged segment of an
// earlier commit is read by every later generation that still names it;
// falling back past it would silently drop all of them, so the open fails
// with Integrity naming the segment (id, offset) and those generations.
// Every read of a snapshot load names its segment in the error
// (Error::segment()); damage that names none is not passed over either.
//
// The walk. From byte 4096 the file is a sequence of segments and footers.
// A segment whose header decodes, fits in the file and whose payload digest
// checks is skipped whole; a footer whose prologue decodes and whose body
// digest checks is a candidate and is skipped whole. Only where neither
// parses (a torn or damaged stretch) is the file searched byte by byte for
// the next segment or footer magic. So a footer stored as user bytes inside
// an intact segment is never taken for a real one. In a damaged stretch a
// header with a made-up length would have everything up to its claimed end
// hashed; the walk remembers the ends of the checks that failed and skips a
// check whose range is mostly bytes already hashed three times over, so a
// stretch costs a small constant times its length in hashing, however many
// fakes it holds (a file with fewer than three failed checks is never held
// back). The file is read in chunks of at most 8 MiB, and no buffer is ever
// larger than the file.
//
// Recovery reads the file and never writes it. Decisions are reported as
// warning events of target "zorbet::recovery".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/result.h"
#include "file/store/file_header.h"
#include "file/store/toc_footer.h"

namespace zorbet {

inline constexpr size_t kRecoveryScanChunkLen = size_t{8} << 20;

// A footer found in the file, the offset of its first byte and the offset
// just past its last.
struct FooterCandidate {
  TocFooter footer;
  uint64_t offset = 0;
  uint64_t end = 0;
  uint64_t generation() const { return footer.body.generation; }
};

// Where a footer lies and which generation it seals.
struct FooterPlace {
  uint64_t offset = 0;
  uint64_t end = 0;
  uint64_t generation = 0;
};

// The footer an open uses and where it lies.
struct RecoveredFooter {
  TocFooter footer;
  uint64_t footer_offset = 0;
};

// Loads one footer's snapshot and keeps it for the caller: a footer is
// chosen only when its snapshot loads, and the choice stops at the first
// success, so the caller's last loaded snapshot is the chosen footer's. The
// open binds load_snapshot_roots (file/engine/lifecycle.h); tests and
// fuzzing pass their own.
using SnapshotLoader = std::function<Status(int fd, const TocFooterBody& body)>;

// True for the errors that mean "these bytes are damaged": the only ones
// after which an older footer may be tried.
bool is_damage_error(const Error& error);

// Whether damage `load_error` met while loading the footer at
// `footer_offset` forbids trying an older footer: none when the damaged
// segment lies in that footer's own commit (`footers` are every footer the
// walk found), else the error that ends the open. That is Integrity naming
// the segment and the generations from its commit's to `newest_generation`,
// or `load_error` itself when it names no segment.
std::optional<Error> refuse_older_fallback(const Error& load_error, uint64_t footer_offset, uint64_t newest_generation,
                                           const std::vector<FooterPlace>& footers);

// The footer to trust for `header` on the store open on `fd` (the caller
// gives the descriptor alone for the call), each candidate's snapshot loaded
// through `loader`. `scan_chunk_len` is the walk's read size (tests and
// fuzzing use small ones).
Result<RecoveredFooter> choose_footer(int fd, const FileHeader& header, const SnapshotLoader& loader,
                                      size_t scan_chunk_len = kRecoveryScanChunkLen);

// Succeeds when the digest of the footer's contract is the header's
// create-contract digest; else Integrity.
Status check_footer_contract(const TocFooter& footer, const FileHeader& header);

// Steps through `candidates` from `*pos` and yields the next candidate with
// its contract digest, advancing `*pos` past it; none at the end. (The
// contract encoder cannot fail, so no candidate is ever skipped.)
std::optional<std::pair<const FooterCandidate*, Digest32>> next_footer_contract_digest(
    const std::vector<FooterCandidate>& candidates, size_t* pos);

// The walk described above over bytes [4096, file_len) of `fd`, reading at
// most `chunk_len` bytes at a time. Candidates come out in increasing file
// offset. A failed seek or read (or a footer read failing with anything but
// damage) is returned and the candidates found so far are dropped.
Result<std::vector<FooterCandidate>> scan_footer_candidates(int fd, uint64_t file_len,
                                                            size_t chunk_len = kRecoveryScanChunkLen);

}  // namespace zorbet
