#include "file/store/lifecycle.h"

#include <fcntl.h>

#include <cerrno>

#include "base/open_profile.h"
#include "base/sys_io.h"
#include "base/uuid.h"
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

// Writes the new store into the freshly created, still empty file that
// `engine` owns: the header naming no footer, the first footer, then the
// header prefix that names it, syncing the file after each (lifecycle.h says
// what a crash leaves after each) and the parent directory at the end; then
// sets up the engine's state over it. Every sync uses FullSync, whatever the
// engine's mode.
Status write_initial_file(FileEngine& engine, const CreateContractV1& contract, const CreateOptions& options) {
  const int fd = engine.fd;
  ZORBET_ASSIGN_OR_RETURN(const Uuid uuid, new_uuid_v4());

  FileHeader header;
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

  TocFooter footer = TocFooter::initial(1, contract);
  ZORBET_ASSIGN_OR_RETURN(const uint64_t footer_offset, sys::file_size(fd));
  ZORBET_TRY(append_toc_footer(fd, footer));
  ZORBET_TRY(sync_file(fd, Durability::FullSync));

  header.footer_offset = footer_offset;
  header.generation = footer.body.generation;
  ZORBET_TRY(rewrite_file_header(fd, header));
  ZORBET_TRY(sync_file(fd, Durability::FullSync));
  ZORBET_TRY(sync_parent_dir(engine.path, Durability::FullSync));

  IoState io;
  ZORBET_ASSIGN_OR_RETURN(io.mapping, mmap_readonly(fd));
  CatalogState catalog;
  catalog.ids = footer.body.id_allocator;
  io.footer = std::move(footer);
  io.header = header;
  io.header_on_disk = HeaderMark::of(header);
  io.contract = contract;
  io.durability = options.durability;
  io.profiling = ingest_profile_enabled();
  engine.install(std::move(io), std::move(catalog), SegmentRegistry::empty_loaded(), CacheState{});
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

  const int fd = sys::ops().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error::io(errno);
  auto engine = std::make_unique<FileEngine>(path, fd);
  Status written = write_initial_file(*engine, contract, options);
  if (!written.ok()) {
    // The exclusive create made this file ours: close it, then remove it so
    // the path is free for the next attempt. A failed unlink leaves the path
    // blocked, but the create's own error is the one worth reporting.
    engine.reset();
    sys::ops().unlink(path.c_str());
    return std::move(written).error();
  }
  return engine;
}

Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path) {
  return open_store_file(path, OpenRegistry::global());
}

Result<std::shared_ptr<SharedEngine>> open_store_file(const std::string& path, OpenRegistry& registry) {
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity identity, file_identity(path));
  if (std::shared_ptr<SharedEngine> live = registry.lookup(identity)) return live;

  const int fd = sys::ops().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return Error::io(errno);
  // From here the engine owns the descriptor: every early return closes it
  // and drops whatever was loaded or mapped.
  auto engine = std::make_unique<FileEngine>(path, fd);

  const bool header_profile = open_profile_enabled();
  PhaseTimer header_timer;
  FileHeaderImage image{};
  ZORBET_TRY(sys::seek_to(fd, 0));
  ZORBET_TRY(sys::read_exact(fd, image));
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
  engine->install(std::move(io), std::move(snap.catalog), std::move(snap.segment_registry), std::move(snap.caches));

  // Registered under the identity of the descriptor actually read, in case
  // the path was replaced between the status query and the open.
  ZORBET_ASSIGN_OR_RETURN(const FileIdentity opened, file_identity_of_fd(fd));
  return registry.register_engine(opened, std::move(engine));
}

}  // namespace zorbet
