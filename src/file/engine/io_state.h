// IoState: where the engine's current state lies in its file and how the
// engine writes: the read-only mapping, the header and footer of the current
// snapshot, the header values last seen on disk, the create contract and the
// write mode.
//
// Plain values owned by whoever holds the struct: the open or the create
// builds one and moves it into the engine (FileEngine::io), where the engine
// lock guards it: read under the read lock, changed only under the write
// lock. The mapping is shared: every snapshot published from the engine
// holds another reference, so a commit may replace it while readers keep
// theirs.
#pragma once

#include <cstdint>
#include <memory>

#include "file/store/create_contract.h"
#include "file/store/durability.h"
#include "file/store/file_header.h"
#include "file/store/file_mapping.h"
#include "file/store/toc_footer.h"

namespace zorbet {

// The two header fields that say which commit is the current one.
struct HeaderMark {
  uint64_t footer_offset = 0;
  uint64_t generation = 0;

  bool operator==(const HeaderMark&) const = default;
  static HeaderMark of(const FileHeader& header) { return {header.footer_offset, header.generation}; }
};

struct IoState {
  // The whole file as of the last open or commit; none for an empty file.
  std::shared_ptr<const FileMapping> mapping;
  // The footer of the current snapshot.
  TocFooter footer;
  // The header as decoded (or written), with the current footer's offset and
  // generation; what the next rewrite starts from.
  FileHeader header;
  // What the header on disk named when this engine last read it (open) or
  // wrote it (create). After a scan-back it differs from `header`, which
  // names the footer actually chosen. A commit compares it, under the
  // writer lock, with the header it reads then: any difference means
  // another process has committed since.
  HeaderMark header_on_disk;
  // The contract the current footer carries (after create: the one built
  // from the options).
  CreateContractV1 contract;
  // The mode of the per-segment syncs; the latest open or create decides.
  Durability durability = Durability::FullSync;
  bool writable = true;
  // ZORBET_INGEST_PROFILE was present at open or create.
  bool profiling = false;

  uint64_t generation() const { return footer.body.generation; }
};

}  // namespace zorbet
