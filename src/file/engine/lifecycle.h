// Creating and opening store files.
//
// Create builds the new file under a name of its own in the target's
// directory ("<name>.<uuid hex>.creating", created exclusively): the
// 4096-byte header naming no footer yet, the first TOC footer (generation 1)
// after it, and the header prefix that names that footer, with a FullSync
// after each. Only then does the file get the target name, by a hard link
// (an exclusive rename where the file system has no hard links), which fails
// with EEXIST when the path exists, as an exclusive create would; the
// building name is removed and the directory synced once for both. So the
// path never names a partial file: a crash leaves it free or naming a whole
// store, and a later create or open succeeds (a crash before the building
// name is removed leaves that name as a stray file in the directory).
// A create that fails before the naming removes the building name, which no
// other process knows. Once the path is named, another process may already
// have opened it: a later failure (removing the building name, the directory
// sync, the mapping) is reported, and the complete file stays.
//
// The engine records the calling process as its owner (owner_process.h).
//
// Open reads and checks the header, lets recovery choose the footer (and
// load its snapshot), maps the file and registers the engine, or returns the
// live engine when the process already has one for the file that is fit for
// reuse (engine_currency.h: current, not poisoned, no failed sync, not
// replaced by compaction); an unfit one keeps serving those who hold it,
// while its registry entry goes to the engine opened anew. The open never
// writes to the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "file/engine/snapshot_roots.h"
#include "file/store/durability.h"
#include "file/store/file_header.h"
#include "file/store/recovery.h"

namespace zorbet {

struct CreateOptions {
  uint32_t max_dim = 4096;
  uint8_t allowed_dtypes = 0x1F;
  uint64_t auto_promote_non_f8 = 200000;
  uint64_t auto_promote_f8 = 500000;
  // The engine's initial mode for per-segment syncs. Create itself always
  // syncs with FullSync.
  Durability durability = Durability::FullSync;
  // The contract's text mode becomes TextMode::Disabled.
  bool disable_text = false;

  CreateContractV1 contract() const;
};

// Creates the file, which must not exist, and returns its engine state, not
// yet registered. The contract's Format errors come back unchanged; an
// existing path is Io (EEXIST), found when the finished file is named. Its
// failures to make or name the file carry `path` (Error::path).
Result<std::unique_ptr<FileEngine>> create_store_file(const std::string& path, const CreateOptions& options);

// Opens an existing file: the live shared engine of the file when the
// process has one fit for reuse, else a new, registered one. A failed status
// query or open of `path` carries it (Error::path).
Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path);
// The same against a given registry (tests use private ones).
Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path, OpenRegistry& registry);

// The footer an open uses, where it lies, and what its roots loaded.
struct RecoveredSnapshot {
  TocFooter footer;
  uint64_t footer_offset = 0;
  LoadedSnapshot snapshot;
};

// The open's footer choice (choose_footer) with load_snapshot_roots as its
// loader, keeping the chosen footer's snapshot. `scan_chunk_len` is the
// walk's read size (fuzzing uses small ones).
Result<RecoveredSnapshot> open_with_recovery(int fd, const FileHeader& header,
                                             size_t scan_chunk_len = kRecoveryScanChunkLen);

}  // namespace zorbet
