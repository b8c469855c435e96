#include "file/engine/engine_currency.h"

#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/sys_io.h"
#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"

namespace zorbet {
namespace {

// The two header words that name the current commit.
Result<HeaderMark> read_header_mark(int fd) {
  HeaderMark mark;
  std::array<uint8_t, 8> word;
  ZORBET_TRY(sys::pread_exact(fd, word, kHeaderFooterOffsetOffset));
  mark.footer_offset = load_le64(word.data());
  ZORBET_TRY(sys::pread_exact(fd, word, kHeaderGenerationOffset));
  mark.generation = load_le64(word.data());
  return mark;
}

// The path, or a folder on it, no longer exists (or a folder on it is now a
// file).
bool path_gone(const Error& error) {
  return error.kind() == ErrorKind::Io && (error.io_errno() == ENOENT || error.io_errno() == ENOTDIR);
}

}  // namespace

Result<EngineCurrency> check_engine_current(const FileEngine& engine) {
  ZORBET_ASSIGN_OR_RETURN(const HeaderMark seen, read_header_mark(engine.fd));
  if (seen != engine.io.header_on_disk) return EngineCurrency::ChangedByAnotherWriter;
  // A link count alone would miss a replaced file that has a second name.
  Result<FileIdentity> named = file_identity(engine.path);
  if (!named.ok()) {
    // Only a path that leads nowhere is a removed file; a lookup that could
    // not be made (no descriptor left, no permission) says nothing about it.
    if (!path_gone(named.error())) return std::move(named).error();
    return EngineCurrency::PathReplaced;
  }
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity opened, file_identity_of_fd(engine.fd));
  if (!(*named == opened)) return EngineCurrency::PathReplaced;
  return EngineCurrency::Current;
}

void mark_replaced_by_compaction(FileEngine& engine) { engine.replaced_by_compaction.store(true); }

Status check_not_replaced_by_compaction(const FileEngine& engine) {
  if (engine.replaced_by_compaction.load()) return Error::busy("store file was replaced by compaction; open it again");
  return ok_status();
}

bool reusable(const FileEngine& engine) {
  if (engine.commit_poison.poisoned() || engine.sync_latch.failed() || engine.replaced_by_compaction.load())
    return false;
  Result<EngineCurrency> currency = check_engine_current(engine);
  return currency.ok() && *currency == EngineCurrency::Current;
}

}  // namespace zorbet
