// Store.open and Store.create below Python: from a path (bytes as the file
// system takes them) and a durability text to a database-layer Store over
// the file's one engine in this process. No Python here, so the C++ tests
// reach it with the fault layer.
//
// Four steps:
//   1. parse the durability; a bad text fails before any system call;
//   2. (open only) the file identity of the path: found, the landed open
//      (open_store_file: reuse of a live engine, header, flag checks, profile
//      lines, recovery, mapping, registration); ENOENT, go on to create; any
//      other failure (a symlink loop, EACCES, EIO, a NUL byte) is returned;
//   3. create the file and register its engine under the identity of the
//      descriptor the engine holds, never of the path queried again, since
//      another process may have put another file there by then. An open
//      whose creation finds the path taken (EEXIST: another process created
//      it since step 2) opens that file instead, once; a failure of that
//      open is returned;
//   4. Store::from_engine with `existing` false only after a creation, which
//      writes the durability into the shared engine: the latest open or
//      create of a file decides for every handle of it in the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/store.h"

namespace zorbet::py {

enum class OpenMode : uint8_t {
  // Store.open: the file if it exists, else a new one.
  OpenOrCreate,
  // Store.create: a new file; an existing path is Io (EEXIST).
  Create,
};

Result<db::Store> open_store(const std::string& path, std::string_view durability, OpenMode mode);

}  // namespace zorbet::py
