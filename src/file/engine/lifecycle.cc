#include "file/engine/lifecycle.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/open_profile.h"
#include "base/sys_io.h"
#include "base/uuid.h"
#include "file/engine/engine_currency.h"
#include "file/store/recovery.h"
#include "file/store/toc_io.h"

namespace zorbet {

namespace {

Status set_length(int fd, uint64_t len) {
  while (sys::ops().ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return Error::io(errno);
  }
  return ok_status();
}

// The name the new file is built under, in the directory of `path`: the
// target's base name (at most kBuildingBaseBytes of it, so the result stays
// within a file system's name limit) with the file's UUID and ".creating"
// appended. The UUID makes it unique, so no other process opens it.
constexpr size_t kBuildingBaseBytes = 128;

std::string building_path_for(const std::string& path, const Uuid& uuid) {
  const size_t slash = path.rfind('/');
  const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string out = path.substr(0, base_at);
  out += std::string_view(path).substr(base_at, kBuildingBaseBytes);
  out += '.';
  out += to_hex(uuid.data(), uuid.size());
  out += ".creating";
  return out;
}

// Errors with which a file system says it has no hard links at all.
bool hard_links_unsupported(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }
// Errors with which it says it has no exclusive rename.
bool exclusive_rename_unsupported(int e) { return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// Gives the finished file at `building` the name `path`, failing with EEXIST
// when `path` exists, as the exclusive create it replaces did. A hard link
// where the file system has them, else an exclusive rename. Returns whether
// `building` still names the file.
Result<bool> give_final_name(const std::string& building, const std::string& path) {
  if (sys::ops().link(building.c_str(), path.c_str()) == 0) return true;
  const int link_errno = errno;
  if (!hard_links_unsupported(link_errno)) return Error::io(link_errno);
  if (sys::ops().rename_noreplace(building.c_str(), path.c_str()) == 0) return false;
  const int rename_errno = errno;
  return Error::io(exclusive_rename_unsupported(rename_errno) ? link_errno : rename_errno);
}

// Create's writes on the new file, still under its building name: the whole
// header naming no footer, the first footer, then the header prefix naming
// it, each followed by a FullSync whatever the engine's mode. Leaves the
// header and footer written in `header` and `footer`.
Status write_initial_file(int fd, const OwnerProcess& owner, const Uuid& uuid, const CreateContractV1& contract,
                          FileHeader& header, TocFooter& footer) {
  header.file_uuid = uuid;
  header.footer_offset = 0;
  header.generation = 0;
  header.flags = kNewFileFlags;
  header.contract_digest = contract.digest();

  ZORBET_TRY(set_length(fd, kFileHeaderSize));
  ZORBET_ASSIGN_OR_RETURN(const FileHeaderImage image, header.encode());
  ZORBET_TRY(sys::seek_to(fd, 0));
  ZORBET_TRY(sys::write_all(fd, image));
  ZORBET_TRY(sync_file(fd, Durability::FullSync));

  footer = TocFooter::initial(1, contract);
  ZORBET_ASSIGN_OR_RETURN(const uint64_t footer_offset, sys::file_size(fd));
  ZORBET_TRY(append_toc_footer(fd, owner, footer));
  ZORBET_TRY(sync_file(fd, Durability::FullSync));

  header.footer_offset = footer_offset;
  header.generation = footer.body.generation;
  ZORBET_TRY(rewrite_file_header(fd, owner, header));
  return sync_file(fd, Durability::FullSync);
}

// Create's last steps on the named file: the mapping and the engine state.
Status install_created_state(FileEngine& engine, const CreateContractV1& contract, const CreateOptions& options,
                             const FileHeader& header, TocFooter footer) REQUIRES(engine.engine_lock) {
  IoState io;
  ZORBET_ASSIGN_OR_RETURN(io.mapping, mmap_readonly(engine.fd));
  CatalogState catalog;
  catalog.ids = footer.body.id_allocator;
  io.footer = std::move(footer);
  io.header = header;
  io.header_on_disk = HeaderMark::of(header);
  io.contract = contract;
  io.durability = options.durability;
  io.profiling = ingest_profile_enabled();
  // No rows yet: the empty caches hold exactly what they give.
  CacheState caches;
  caches.time_index_in_step = true;
  engine.install(std::move(io), std::move(catalog), SegmentRegistry::empty_loaded(), std::move(caches));
  return ok_status();
}

}  // namespace

CreateContractV1 CreateOptions::contract() const {
  CreateContractV1 c;
  c.schema_version = 1;
  c.text_mode = !disable_text;
  c.max_dim = max_dim;
  c.allowed_dtypes = allowed_dtypes;
  c.auto_promote_non_f8 = auto_promote_non_f8;
  c.auto_promote_f8 = auto_promote_f8;
  return c;
}

Result<std::unique_ptr<FileEngine>> create_store_file(const std::string& path, const CreateOptions& options) {
  const CreateContractV1 contract = options.contract();
  ZORBET_TRY(contract.validate());
  ZORBET_TRY(sys::check_path(path));
  ZORBET_ASSIGN_OR_RETURN(const Uuid uuid, new_uuid_v4());

  // The file is written and synced whole under a name of its own and only
  // then given the target name, so a crash leaves the path either free or
  // naming a complete store.
  const std::string building = building_path_for(path, uuid);
  const int fd = sys::ops().open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // The caller's path is named, not the building name it never gave.
  if (fd < 0) return Error::io(errno).at_path(path);
  auto engine = std::make_unique<FileEngine>(path, fd);
  FileHeader header;
  TocFooter footer;
  Status written = write_initial_file(fd, engine->owner, uuid, contract, header, footer);
  Result<bool> named = written.ok() ? give_final_name(building, path) : Result<bool>(std::move(written).error());
  if (!named.ok()) {
    // Only the building name is removed: nobody else knows it, and the path
    // was never named. A failed unlink leaves a stray building file, but the
    // create's own error is the one worth reporting.
    engine.reset();
    sys::ops().unlink(building.c_str());
    return std::move(named).error().at_path(path);
  }

  // From here the path names a complete store that another process may
  // already have opened: a failure is reported, and the file stays.
  Status finished = ok_status();
  if (*named && sys::ops().unlink(building.c_str()) != 0) finished = Error::io(errno);
  // One sync of the directory makes both the new name and the removal of
  // the building name durable.
  Status dir_synced = sync_parent_dir(path, Durability::FullSync);
  if (!finished.ok()) return std::move(finished).error();
  ZORBET_TRY(dir_synced);
  {
    // Not shared yet, so uncontended; taken so that install's lock checks hold.
    WriterLock hold(engine->engine_lock);
    ZORBET_TRY(install_created_state(*engine, contract, options, header, std::move(footer)));
  }
  return engine;
}

Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path) {
  return open_store_file(path, OpenRegistry::global());
}

Result<RecoveredSnapshot> open_with_recovery(int fd, const FileHeader& header, size_t scan_chunk_len) {
  std::optional<LoadedSnapshot> loaded;
  const SnapshotLoader keep = [&loaded](int at, const TocFooterBody& body) -> Status {
    ZORBET_ASSIGN_OR_RETURN(LoadedSnapshot snapshot, load_snapshot_roots(at, body));
    loaded = std::move(snapshot);
    return ok_status();
  };
  ZORBET_ASSIGN_OR_RETURN(RecoveredFooter chosen, choose_footer(fd, header, keep, scan_chunk_len));
  if (!loaded) return Error::bug("open: recovery chose a footer without loading its snapshot");
  return RecoveredSnapshot{std::move(chosen.footer), chosen.footer_offset, std::move(*loaded)};
}

Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path, OpenRegistry& registry) {
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity identity, file_identity(path));
  // A live engine is handed out again only while it still speaks for the
  // file; a stale, poisoned, latched or replaced one would refuse again
  // whatever the caller reopened for, so its entry gets a new engine.
  std::shared_ptr<SharedEngine> unfit = registry.lookup(identity);
  if (unfit) {
    FileEngine& live = unfit->engine();
    ReaderLock lock(live.engine_lock);
    if (reusable(live)) return unfit;
  }

  const int fd = sys::ops().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return Error::io(errno).at_path(path);
  // From here the engine owns the descriptor: every early return closes it
  // and drops whatever was loaded or mapped.
  auto engine = std::make_unique<FileEngine>(path, fd);

  const bool header_profile = open_profile_enabled();
  PhaseTimer header_timer;
  FileHeaderImage image{};
  // A file too short for its header names the file, as a failed open does.
  if (Status read = sys::pread_exact(fd, image, 0); !read.ok()) return std::move(read).error().at_path(path);
  ZORBET_ASSIGN_OR_RETURN(FileHeader header, FileHeader::decode(image));
  report_open_phase(header_profile, "header_read", header_timer);

  if ((header.flags & FEATURE_COORDINATION_REGION) == 0) {
    return Error::format("open: file lacks FEATURE_COORDINATION_REGION (legacy files are not supported)");
  }
  if ((header.flags & FEATURE_CREATE_CONTRACT) == 0) {
    return Error::format("open: file lacks FEATURE_CREATE_CONTRACT (legacy files are not supported)");
  }

  ZORBET_ASSIGN_OR_RETURN(RecoveredSnapshot recovered, open_with_recovery(fd, header));

  const bool map_profile = open_profile_enabled();
  PhaseTimer map_timer;
  IoState io;
  ZORBET_ASSIGN_OR_RETURN(io.mapping, mmap_readonly(fd));
  report_open_phase(map_profile, "mmap_remap", map_timer);

  // The header on disk keeps whatever it named; the in-memory copy names the
  // footer actually chosen, which the next commit's rewrite starts from.
  io.header_on_disk = HeaderMark::of(header);
  header.footer_offset = recovered.footer_offset;
  header.generation = recovered.footer.body.generation;
  io.header = header;
  io.contract = recovered.footer.body.create_contract;
  io.footer = std::move(recovered.footer);
  io.durability = Durability::FullSync;
  io.profiling = ingest_profile_enabled();
  LoadedSnapshot& snap = recovered.snapshot;
  {
    // Not shared yet, so uncontended; taken so that install's lock checks hold.
    WriterLock hold(engine->engine_lock);
    engine->install(std::move(io), std::move(snap.catalog), std::move(snap.segment_registry), std::move(snap.caches));
  }
  for (const uint64_t id : snap.verified_segment_ids) engine->verified_segments->insert(id);

  // Registered under the identity of the descriptor actually read, in case
  // the path was replaced between the status query and the open.
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity opened, file_identity_of_fd(fd));
  return registry.register_engine(opened, std::move(engine), unfit.get());
}

}  // namespace zorbet
