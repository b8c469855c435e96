#include "file/engine/mutator_guard.h"

#include "file/engine/file_engine.h"

namespace zorbet {

Status check_mutable(const FileEngine& engine) {
  // Every staging call asks: all clear is answered without building a
  // status per check; otherwise the checks below name the first refusal.
  if (engine.io.writable && engine.owner.is_current() && !engine.replaced_by_compaction.load() &&
      !engine.sync_latch.failed() && !engine.commit_poison.poisoned()) {
    return ok_status();
  }
  if (!engine.io.writable) return Error::unsupported("file opened read-only");
  ZORBET_TRY(engine.owner.check());
  if (engine.replaced_by_compaction.load()) return Error::busy("store file was replaced by compaction; open it again");
  ZORBET_TRY(engine.sync_latch.check());
  return engine.commit_poison.check();
}

Status check_frames_changeable(const FileEngine& engine) {
  if (engine.catalog.frame_form == FrameCatalogForm::Legacy) {
    return Error::unsupported(
        "frame catalog is in the legacy record form; compact the store before changing frames or vectors");
  }
  return ok_status();
}

}  // namespace zorbet
