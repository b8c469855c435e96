#include "file/store/toc_io.h"

#include <unistd.h>

#include <cerrno>

#include "base/sys_io.h"

namespace zorbet {

namespace {

// The checks of read_toc_footer_at.
Result<TocFooter> read_footer(int fd, uint64_t offset) {
  if (offset == 0) return Error::format("header does not point to a TOC footer");
  ZORBET_ASSIGN_OR_RETURN(const uint64_t file_len, sys::file_size(fd));
  if (offset >= file_len) return Error::format("TOC footer offset is past EOF");

  std::array<uint8_t, kTocPrologueLen> prologue{};
  ZORBET_TRY(sys::pread_exact(fd, prologue, offset));
  ZORBET_ASSIGN_OR_RETURN(const uint64_t total, TocFooter::decode_prologue(prologue));
  // offset < file_len here, so the subtraction cannot wrap; the footer may
  // not reach past the end.
  if (total > file_len - offset) return Error::format("TOC footer body is past EOF");

  Bytes buf(static_cast<size_t>(total));
  std::copy(prologue.begin(), prologue.end(), buf.begin());
  ZORBET_TRY(sys::pread_exact(fd, std::span<uint8_t>(buf).subspan(kTocPrologueLen), offset + kTocPrologueLen));
  ZORBET_ASSIGN_OR_RETURN(TocFooterDecoded decoded, TocFooter::decode(buf));
  return std::move(decoded.footer);
}

}  // namespace

Result<TocFooter> read_toc_footer_at(int fd, uint64_t offset) {
  Result<TocFooter> footer = read_footer(fd, offset);
  if (footer.ok()) return footer;
  Error e = std::move(footer).error();
  // A failed system call says nothing about the bytes. Everything else is
  // about bytes that nothing verified before this read: the header's footer
  // offset, and the footer, whose own checksum is what failed.
  if (e.kind() == ErrorKind::Io && e.io_errno() != 0) return e;
  return std::move(e).or_cause(ErrorCause::UnverifiedBytes);
}

Status append_toc_footer(int fd, const OwnerProcess& owner, const TocFooter& footer) {
  ZORBET_TRY(owner.check());
  ZORBET_ASSIGN_OR_RETURN(const Bytes bytes, footer.encode());
  while (sys::ops().lseek(fd, 0, SEEK_END) < 0) {
    if (errno != EINTR) return Error::io(errno);
  }
  return sys::write_all(fd, bytes);
}

}  // namespace zorbet
