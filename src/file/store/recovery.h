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
// What counts as damage. Only Format, Integrity and Serde errors and a read
// that met the end of the file (Io without an error number) let recovery
// fall back to an older footer. Any other error (a failed system call, an
// Unsupported seam, an internal "BUG: " stop, a stored id the allocator
// refuses) ends the open with that error: opening an older snapshot in its
// place would drop every later commit as soon as the next commit lands on
// top of it.
//
// The walk. From byte 4096 the file is a sequence of segments and footers.
// A segment whose header decodes, fits in the file and whose payload digest
// checks is skipped whole; a footer whose prologue decodes and whose body
// digest checks is a candidate and is skipped whole. Only where neither
// parses (a torn or damaged stretch) is the file searched byte by byte for
// the next segment or footer magic. So a footer stored as user bytes inside
// an intact segment is never taken for a real one. The file is read in
// chunks of at most 8 MiB, and no buffer is ever larger than the file.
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
#include "file/catalog/snapshot_roots.h"
#include "file/store/toc_footer.h"

namespace zorbet {

inline constexpr size_t kRecoveryScanChunkLen = size_t{8} << 20;

// A footer found in the file and the offset of its first byte.
struct FooterCandidate {
  TocFooter footer;
  uint64_t offset = 0;
  uint64_t generation() const { return footer.body.generation; }
};

// The footer an open uses, where it lies, and what its roots loaded.
struct RecoveredSnapshot {
  TocFooter footer;
  uint64_t footer_offset = 0;
  LoadedSnapshot snapshot;
};

// Loads one footer's snapshot; load_snapshot_roots unless a test swaps it.
using SnapshotLoader = std::function<Result<LoadedSnapshot>(int fd, const TocFooterBody& body)>;

// True for the errors that mean "these bytes are damaged": the only ones
// after which an older footer may be tried.
bool is_damage_error(const Error& error);

// The footer to trust for `header` on the store open on `fd` (the caller
// gives the descriptor alone for the call).
Result<RecoveredSnapshot> open_with_recovery(int fd, const FileHeader& header);
Result<RecoveredSnapshot> open_with_recovery(int fd, const FileHeader& header, const SnapshotLoader& loader);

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
