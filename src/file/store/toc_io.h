// Reading and appending TOC footers through a store's file descriptor.
//
// The read is positioned (pread) and needs no lock. The append seeks to the
// end before it writes, so its caller must have the descriptor to itself for
// the duration: during an open nothing else uses it; afterwards callers hold
// the engine's fd mutex.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "file/store/owner_process.h"
#include "file/store/toc_footer.h"

namespace zorbet {

// Reads and decodes the footer that starts at `offset`. An offset of 0 or
// past the end of the file, or a footer reaching past it, is Format; a file
// that ends inside the prologue is Io; the rest are TocFooter::decode's. The
// body length from the prologue is checked against the file's size before
// any buffer is reserved, so a hostile length costs no memory. Every refusal
// but a failed system call is of bytes nothing had verified (the header's
// offset, the footer's own) and carries that cause; a short read keeps its.
Result<TocFooter> read_toc_footer_at(int fd, uint64_t offset);

// Encodes `footer` (a stale checksum is Integrity and nothing is written), seeks
// to the end of the file and writes it there. Does not report the offset:
// the caller takes the file length before the append. Does not sync.
// Outside `owner` it refuses before anything is encoded or written.
Status append_toc_footer(int fd, const OwnerProcess& owner, const TocFooter& footer);

}  // namespace zorbet
