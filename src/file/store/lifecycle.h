// Creating and opening store files.
//
// Create writes a fresh file in three durable steps: the 4096-byte header
// (naming no footer yet), the first TOC footer (generation 1) after it, and
// the header prefix that names that footer, syncing after each. What a crash
// leaves on disk after each step:
//   header written      a 4096-byte file whose header names footer offset 0:
//                       the open rejects it and scan-back finds nothing;
//   footer appended     the same header plus the footer: scan-back recovers
//                       generation 1 if the footer is whole;
//   header rewritten    a complete file that opens normally.
// A create that fails (rather than crashes) part-way removes the file it
// made: the file was created exclusively, so it is ours, and leaving it
// would block the path for every later create.
//
// Open reads and checks the header, lets recovery choose the footer (and
// load its snapshot), maps the file and registers the engine, or returns the
// live engine when the process already has one for the file. The open never
// writes to the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "file/store/durability.h"
#include "file/engine/file_engine.h"
#include "file/store/open_registry.h"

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
// existing path is Io (EEXIST).
Result<std::unique_ptr<FileEngine>> create_store_file(const std::string& path, const CreateOptions& options);

// Opens an existing file: the live shared engine of the file when the
// process has one, else a new, registered one.
Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path);
// The same against a given registry (tests use private ones).
Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path, OpenRegistry& registry);

}  // namespace zorbet
