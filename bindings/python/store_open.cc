/*
 * Builds a Store for a path: the durability text is checked first, then the file is opened or
 * created, and the resulting shared engine is wrapped. In OpenOrCreate mode an open that finds the
 * file skips creation; otherwise creation runs, and in that mode a creation that loses a race
 * falls back to opening once.
 */
#include "store_open.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "file/engine/api.h"
#include "options.h"

namespace zorbet::py {

namespace {

// True only for an Io error with exactly this errno; another kind, or Io with another number,
// gives false.
bool is_io_errno(const Error& error, int err) { return error.kind() == ErrorKind::Io && error.io_errno() == err; }

Result<std::shared_ptr<SharedEngine>> create_and_register(const std::string& path) {
  // The binding offers no way to change the contract: every file it creates
  // carries CreateOptions' defaults.
  ZORBET_ASSIGN_OR_RETURN(std::unique_ptr<FileEngine> engine, create_store_file(path, CreateOptions{}));
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity identity, file_identity_of_fd(engine->fd));
  return OpenRegistry::global().register_engine(identity, std::move(engine));
}

}  // namespace

Result<db::Store> open_store(const std::string& path, std::string_view durability_text, OpenMode mode) {
  ZORBET_ASSIGN_OR_RETURN(const Durability durability, parse_durability(durability_text));

  std::shared_ptr<SharedEngine> engine;
  // Becomes false only after a successful creation, so the EEXIST fallback open counts as
  // existing.
  bool existing = true;
  if (mode == OpenMode::OpenOrCreate) {
    Result<FileIdentity> found = file_identity(path);
    if (found.ok()) {
      ZORBET_ASSIGN_OR_RETURN(engine, open_store_file(path));
    } else if (!is_io_errno(found.error(), ENOENT)) {
      return std::move(found).error();
    }
  }
  // Reached with no engine in Create mode, and in OpenOrCreate only after the identity query
  // failed with ENOENT.
  if (!engine) {
    Result<std::shared_ptr<SharedEngine>> created = create_and_register(path);
    if (created.ok()) {
      engine = std::move(created).value();
      existing = false;
    } else if (mode == OpenMode::OpenOrCreate && is_io_errno(created.error(), EEXIST)) {
      // Another process created the file since the identity query: open it.
      ZORBET_ASSIGN_OR_RETURN(engine, open_store_file(path));
    } else {
      return std::move(created).error();
    }
  }
  return db::Store::from_engine(std::move(engine), durability, existing);
}

}  // namespace zorbet::py
