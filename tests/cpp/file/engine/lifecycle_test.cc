// Store creation, open and the one-engine-per-file registry.
#include "file/engine/lifecycle.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "file/store/toc_io.h"
#include "support/child_stderr.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::CommitPlan;
using test::ScratchDir;

// The calls that change the disk (contents or names) or draw entropy.
constexpr test::CallSet kDiskAndEntropy = {test::Call::Write,    test::Call::Pwrite,    test::Call::Fsync,
                                           test::Call::FsyncDir, test::Call::Ftruncate, test::Call::Getentropy,
                                           test::Call::Link,     test::Call::Unlink,    test::Call::RenameNoReplace};

// ------------------------------------------------------------ create

TEST(StoreCreate, WritesTheGoldenFileAndAFreshEngine) {
  ScratchDir dir;
  const std::string path = dir.path("a.zbs");
  CreateOptions options;
  options.durability = Durability::Buffered;
  auto made = create_store_file(path, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const FileEngine& e = **made;

  const Bytes bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), 4242u);

  // Header: the encoder's image of the expected fields, so every byte of the
  // 4096 (coordination region, writer slots, digest, zeros) is compared.
  FileHeader want;
  std::copy(bytes.begin() + 12, bytes.begin() + 28, want.file_uuid.begin());
  want.footer_offset = 4096;
  want.generation = 1;
  want.flags = 0xC0;
  want.contract_digest = CreateContractV1{}.digest();
  auto image = want.encode();
  ASSERT_TRUE(image.ok());
  EXPECT_TRUE(std::equal(image->begin(), image->end(), bytes.begin()));
  EXPECT_EQ(want.file_uuid[6] >> 4, 4);       // version 4
  EXPECT_EQ(want.file_uuid[8] & 0xC0, 0x80);  // variant 10

  // Footer: the initial footer of the footer tests' golden bytes.
  auto footer = TocFooter::initial(1, CreateContractV1{}).encode();
  ASSERT_TRUE(footer.ok());
  EXPECT_EQ(Bytes(bytes.begin() + 4096, bytes.end()), *footer);
  const uint8_t prologue_head[] = {'Z', 'B', 'T', 'C', 1, 0, 88, 0, 1, 0, 0, 0, 0, 0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 4096, prologue_head, sizeof prologue_head), 0);

  EXPECT_EQ(e.path, path);
  EXPECT_EQ(e.generation(), 1u);
  EXPECT_EQ(e.io.header, want);
  EXPECT_EQ(e.io.contract, CreateContractV1{});
  EXPECT_EQ(e.catalog.ids, IdAllocator::initial());
  EXPECT_TRUE(e.segment_registry.registry().loaded());
  EXPECT_TRUE(e.segment_registry.registry().entries().empty());
  EXPECT_TRUE(e.catalog.tables.collections.empty());
  EXPECT_EQ(e.catalog.frame_form, FrameCatalogForm::None);
  EXPECT_EQ(e.io.durability, Durability::Buffered);
  EXPECT_FALSE(e.staging.dirty);
  EXPECT_TRUE(e.io.writable);
  EXPECT_EQ(e.group_commit(), nullptr);  // installed by registration
  ASSERT_NE(e.io.mapping, nullptr);
  EXPECT_EQ(e.io.mapping->size(), 4242u);
  EXPECT_EQ(e.io.header_on_disk, (HeaderMark{4096, 1}));  // what create wrote
  auto snap = e.snapshot.load();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->generation, 1u);
  EXPECT_EQ(snap->footer_offset, 4096u);
  EXPECT_EQ(snap->mapping, e.io.mapping);
  EXPECT_EQ(snap->verified_segments, e.verified_segments);
  IdAllocator ids = e.catalog.ids;
  EXPECT_EQ(*ids.next_collection_id(), 1u);
  EXPECT_EQ(*ids.next_frame_id(), 1u);
}

TEST(StoreCreate, OptionsBecomeTheContract) {
  ScratchDir dir;
  CreateOptions options;
  options.disable_text = true;
  options.max_dim = 128;
  options.allowed_dtypes = 0x01;
  auto made = create_store_file(dir.path("a.zbs"), options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  CreateContractV1 want;
  want.text_mode = false;
  want.max_dim = 128;
  want.allowed_dtypes = 0x01;
  EXPECT_EQ((*made)->io.contract, want);
  EXPECT_EQ((*made)->io.footer.body.create_contract, want);
  EXPECT_EQ((*made)->io.header.contract_digest, want.digest());
}

TEST(StoreCreate, RefusalsLeaveTheDiskAsItWas) {
  ScratchDir dir;
  // An invalid contract is refused before anything touches the disk.
  CreateOptions bad;
  bad.max_dim = 0;
  auto r = create_store_file(dir.path("bad.zbs"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), "CreateContractV1: max_dim 0 out of range (1..=65_535)");
  EXPECT_FALSE(test::file_exists(dir.path("bad.zbs")));

  // An existing path: EEXIST, file untouched (not even removed).
  const std::string existing = dir.path("taken.zbs");
  test::write_file(existing, Bytes{'k', 'e', 'e', 'p'});
  r = create_store_file(existing, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().io_errno(), EEXIST);
  EXPECT_EQ(test::read_file(existing), (Bytes{'k', 'e', 'e', 'p'}));

  // A second create of a store fails the same way.
  test::create_store(dir.path("s.zbs"));
  const Digest32 before = test::file_digest(dir.path("s.zbs"));
  r = create_store_file(dir.path("s.zbs"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_errno(), EEXIST);
  EXPECT_EQ(test::file_digest(dir.path("s.zbs")), before);

  r = create_store_file(dir.path("missing/s.zbs"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_errno(), ENOENT);

  r = create_store_file(std::string("a\0b", 3), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file name contained an unexpected NUL byte");
}

// The names in a directory, sorted.
std::vector<std::string> dir_entries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `entry` is a building name of the store `name`: "<name>.<32 hex>.creating".
bool is_building_name_of(const std::string& entry, const std::string& name) {
  const std::string suffix = ".creating";
  return entry.size() == name.size() + 1 + 32 + suffix.size() && entry.rfind(name + ".", 0) == 0 &&
         entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(StoreCreate, FailureAtAnyStepFreesThePathOrLeavesAWholeStore) {
  // A clean run lists the steps that can fail: entropy, set length, header
  // write, sync, footer write, sync, header rewrite, sync (all on the
  // building name), the link to the path, the removal of the building name
  // and the directory sync.
  std::vector<test::CallRecord> steps;
  {
    ScratchDir dir;
    test::FaultLayer faults;
    auto ok = create_store_file(dir.path("count.zbs"), {});
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    steps = faults.log(kDiskAndEntropy);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"count.zbs"});
  }
  std::vector<std::string> names;
  for (const test::CallRecord& step : steps) names.push_back(test::call_name(step.call));
  const std::vector<std::string> want = {
      "getentropy", "ftruncate",           "write", "fsync", "write", "fsync", "write", "fsync", "link",
      "unlink",     "fsync of a directory"};
  ASSERT_EQ(names, want);
  const size_t named_at = 8;

  for (int zero_write = 0; zero_write <= 1; ++zero_write) {
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k) + " " + names[k] + (zero_write ? " (write of 0 bytes)" : ""));
      ScratchDir dir;
      const std::string path = dir.path("s.zbs");
      // The step fails with EIO; a plain write may instead move nothing.
      const bool stall = zero_write != 0 && steps[k].call == test::Call::Write;
      Result<std::unique_ptr<FileEngine>> r = Error::other("not run");
      {
        test::FaultLayer faults;
        faults.at(kDiskAndEntropy, k, stall ? test::Fault::limit(0) : test::Fault::fail(EIO));
        r = create_store_file(path, {});
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      if (k == 0) {
        EXPECT_EQ(r.error().message().rfind("could not retrieve random bytes for uuid: ", 0), 0u)
            << r.error().message();
      }
      EXPECT_FALSE(r.error().is_bug());
      const std::vector<std::string> left = dir_entries(dir);
      if (k <= named_at) {
        // The path was never named: nothing is left, not even the building
        // name, and the path is free again.
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_TRUE(create_store_file(path, {}).ok());
        continue;
      }
      // The path already names the whole store, which another process may
      // have opened: it stays and opens. Only a failed removal leaves the
      // building name beside it.
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(left[0], "s.zbs");
      if (steps[k].call == test::Call::Unlink) {
        ASSERT_EQ(left.size(), 2u);
        EXPECT_TRUE(is_building_name_of(left[1], "s.zbs")) << left[1];
      } else {
        EXPECT_EQ(left.size(), 1u);
      }
      OpenRegistry registry;
      auto opened = open_store_file(path, registry);
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      EXPECT_EQ((*opened)->engine().generation(), 1u);
      EXPECT_EQ(test::read_file(path).size(), 4242u);
    }
  }
}

// The path is given by a hard link, or by an exclusive rename where the file
// system has no hard links; either way an existing path is EEXIST and only
// the building name is ever removed.
TEST(StoreCreate, NamesTheFileByLinkOrExclusiveRename) {
  struct Case {
    const char* name;
    int link_errno;    // 0: the hard link works
    int rename_errno;  // 0: the exclusive rename works
    bool taken;        // the path exists already
    int want_errno;    // 0: the create succeeds
  };
  const Case cases[] = {
      {"path taken", 0, 0, true, EEXIST},
      {"no hard links", EPERM, 0, false, 0},
      {"links not supported", EOPNOTSUPP, 0, false, 0},
      {"no hard links, path taken", EPERM, 0, true, EEXIST},
      {"neither", EPERM, EINVAL, false, EPERM},
      {"rename fails", EPERM, EIO, false, EIO},
      {"link fails otherwise", EIO, 0, false, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.path("s.zbs");
    if (c.taken) test::write_file(path, Bytes{'k', 'e', 'e', 'p'});
    Result<std::unique_ptr<FileEngine>> r = Error::other("not run");
    uint64_t renames = 0, unlinks = 0;
    {
      test::FaultLayer faults;
      if (c.link_errno != 0) faults.always(test::Call::Link, test::Fault::fail(c.link_errno));
      if (c.rename_errno != 0) faults.always(test::Call::RenameNoReplace, test::Fault::fail(c.rename_errno));
      r = create_store_file(path, {});
      renames = faults.count(test::Call::RenameNoReplace);
      unlinks = faults.count(test::Call::Unlink);
    }
    if (c.want_errno == 0) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(test::read_file(path).size(), 4242u);
      EXPECT_EQ(renames, 1u);
      // The rename moved the building name: nothing to remove.
      EXPECT_EQ(unlinks, 0u);
      EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"s.zbs"});
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().io_errno(), c.want_errno);
    if (c.taken) {
      EXPECT_EQ(test::read_file(path), (Bytes{'k', 'e', 'e', 'p'}));
      EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"s.zbs"});
    } else {
      EXPECT_TRUE(dir_entries(dir).empty());
    }
  }
}

// ------------------------------------------------------------ open

TEST(StoreOpen, ReopenShowsTheCommittedState) {
  ScratchDir dir;
  const std::string path = dir.path("a.zbs");
  Uuid uuid{};
  {
    auto made = create_store_file(path, {});
    ASSERT_TRUE(made.ok());
    uuid = (*made)->io.header.file_uuid;
  }
  CommitPlan plan;
  plan.collections = {test::test_collection(1, "docs"), test::test_collection(7, "notes")};
  plan.frames = {test::test_frame(1, 1), test::test_frame(2, 7), test::test_frame(40, 7)};
  auto commit = test::append_test_commit(path, plan);
  ASSERT_TRUE(commit.ok()) << commit.error().to_string();
  const Digest32 before = test::file_digest(path);

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const FileEngine& e = (*opened)->engine();
  EXPECT_EQ(e.generation(), 2u);
  EXPECT_EQ(e.io.header.generation, 2u);
  EXPECT_EQ(e.io.header.footer_offset, commit->footer_offset);
  EXPECT_EQ(e.io.header.file_uuid, uuid);
  EXPECT_EQ(e.io.contract, CreateContractV1{});
  ASSERT_EQ(e.catalog.tables.collections.size(), 2u);
  EXPECT_EQ(e.catalog.tables.collections.rows()[1], plan.collections[1]);
  ASSERT_EQ(e.catalog.tables.frames.size(), 3u);
  EXPECT_EQ(e.catalog.tables.frames.get(40), plan.frames[2]);
  EXPECT_EQ(e.catalog.ids.collection, 8u);
  EXPECT_EQ(e.catalog.ids.frame, 41u);
  EXPECT_EQ(e.catalog.deleted_frame_count, 0u);
  EXPECT_EQ(e.catalog.frame_form, FrameCatalogForm::Columnar);
  EXPECT_EQ(e.io.durability, Durability::FullSync);
  EXPECT_EQ(e.segment_registry.registry().entries().size(), 2u);
  EXPECT_EQ(e.group_commit(), (*opened)->group_commit());
  ASSERT_NE(e.group_commit(), nullptr);
  EXPECT_EQ(e.group_commit()->next_ticket, 1u);
  EXPECT_EQ(e.group_commit()->done_ticket, 0u);
  EXPECT_EQ(e.io.header_on_disk, (HeaderMark{commit->footer_offset, 2}));
  // The published snapshot is thin: it names the generation and serves the
  // file's bytes through its mapping; the catalog stays in the engine.
  auto snap = e.snapshot.load();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->generation, 2u);
  EXPECT_EQ(snap->footer_offset, commit->footer_offset);
  ASSERT_NE(snap->mapping, nullptr);
  EXPECT_EQ(snap->mapping, e.io.mapping);
  EXPECT_EQ(Bytes(snap->mapping->bytes().begin(), snap->mapping->bytes().end()), test::read_file(path));
  EXPECT_EQ(snap->verified_segments, e.verified_segments);
  EXPECT_EQ(test::file_digest(path), before);
}

TEST(StoreOpen, RefusesWhatItCannotOpen) {
  ScratchDir dir;
  const std::string store = dir.path("s.zbs");
  test::create_store(store);
  const Bytes good = test::read_file(store);

  auto with_flags = [&](uint64_t flags) {
    Bytes b = good;
    store_le64(b.data() + 112, flags);
    return b;
  };
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty", Bytes{}, ErrorKind::Io, "failed to fill whole buffer"},
      {"short", Bytes(good.begin(), good.begin() + 4095), ErrorKind::Io, "failed to fill whole buffer"},
      {"magic", bad_magic, ErrorKind::Format, "header magic mismatch"},
      {"no flags", with_flags(0), ErrorKind::Format,
       "open: file lacks FEATURE_COORDINATION_REGION (legacy files are not supported)"},
      {"no region", with_flags(0x80), ErrorKind::Format,
       "open: file lacks FEATURE_COORDINATION_REGION (legacy files are not supported)"},
      {"no contract", with_flags(0x40), ErrorKind::Format,
       "open: file lacks FEATURE_CREATE_CONTRACT (legacy files are not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(std::string(c.name) + ".zbs");
    test::write_file(path, c.bytes);
    OpenRegistry registry;
    auto r = open_store_file(path, registry);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(registry.entry_count(), 0u);
    EXPECT_EQ(test::read_file(path), c.bytes);
  }

  OpenRegistry registry;
  auto r = open_store_file(dir.path("nothing.zbs"), registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_errno(), ENOENT);
  r = open_store_file(std::string("s\0.zbs", 6), registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "file name contained an unexpected NUL byte");

  // There is no read-only open: a file we may not write is refused.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
    r = open_store_file(store, registry);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().io_errno(), EACCES);
  }
}

TEST(StoreOpen, WritesNothingAndASecondOpenReadsOnlyTheHeaderMark) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::build_store(path, 3);
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> first;
  {
    test::FaultLayer faults;
    auto r = open_store_file(path, registry);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    first = *r;
    EXPECT_EQ(faults.count(kDiskAndEntropy), 0u);  // no write, pwrite, fsync or ftruncate
    EXPECT_GT(faults.count(test::kReadCalls), 0u);
    faults.clear_log();
    auto again = open_store_file(path, registry);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first.get());
    // The two header words that tell whether anyone committed since: the
    // live engine is shared only while it is current.
    EXPECT_EQ(faults.count(test::kReadCalls), 2u);
    EXPECT_EQ(faults.count(kDiskAndEntropy), 0u);
  }
}

// ------------------------------------------------------------ sharing

TEST(OpenRegistryTest, OneEnginePerFileAcrossPathsAndThreads) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::build_store(path, 2);
  ASSERT_EQ(::link(path.c_str(), dir.path("hard.zbs").c_str()), 0);
  ASSERT_EQ(::symlink(path.c_str(), dir.path("soft.zbs").c_str()), 0);

  OpenRegistry registry;
  std::shared_ptr<SharedEngine> a = *open_store_file(path, registry);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(open_store_file(dir.path("hard.zbs"), registry)->get(), a.get());
  EXPECT_EQ(open_store_file(dir.path("soft.zbs"), registry)->get(), a.get());
  auto id = file_identity(dir.path("soft.zbs"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, a->identity());
  EXPECT_EQ(registry.entry_count(), 1u);

  // The last handle gone: the entry is removed and the next open reads the
  // file again into a new engine.
  const SharedEngine* old = a.get();
  a.reset();
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(registry.lookup(*id), nullptr);
  std::shared_ptr<SharedEngine> b = *open_store_file(path, registry);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(registry.entry_count(), 1u);
  (void)old;
  b.reset();

  // Threads racing to open one file end up with one engine.
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::shared_ptr<SharedEngine>> got(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = open_store_file(t % 2 ? path : dir.path("hard.zbs"), registry);
        if (r.ok()) got[t] = *r;
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(got[t], nullptr);
      EXPECT_EQ(got[t].get(), got[0].get());
    }
    EXPECT_EQ(registry.entry_count(), 1u);
  }
  EXPECT_EQ(registry.entry_count(), 0u);
}

TEST(OpenRegistryTest, RegistrationRulesOnLiveDeadAndPoisonedEntries) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  OpenRegistry registry;
  auto made = create_store_file(path, {});
  ASSERT_TRUE(made.ok());
  auto id = file_identity(path);
  ASSERT_TRUE(id.ok());
  auto first = registry.register_engine(*id, std::move(made).value());
  ASSERT_TRUE(first.ok());
  ASSERT_NE((*first)->engine().group_commit(), nullptr);

  // A second engine state for a live file is dropped in favour of the live one.
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->get(), first->get());

  // Removal leaves an entry that still reaches a live engine.
  registry.remove_dead(*id);
  EXPECT_EQ(registry.lookup(*id).get(), first->get());

  opened = Error::other("dropped");
  first = Error::other("dropped");
  EXPECT_EQ(registry.entry_count(), 0u);

  registry.poison();
  auto r = open_store_file(path, registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "database registry poisoned");
  EXPECT_EQ(registry.lookup(*id), nullptr);
}

// ------------------------------------------------------------ profile lines

// Runs an open in a child process with ZORBET_OPEN_PROFILE as given (null:
// unset) and returns what the child wrote to standard error.
std::string stderr_of_open(const std::string& path, const char* profile) {
  return test::stderr_of_child(profile, [&] {
    OpenRegistry registry;
    return open_store_file(path, registry).ok();
  });
}

// Splits "    [open] <label>:<blanks><d+>.<ddd>s[ (<d+>)]" into the label and
// the width of "<label>:<blanks>"; false for any other shape.
bool parse_open_line(const std::string& line, std::string& label, size_t& head_width) {
  const std::string prefix = "    [open] ";
  if (line.rfind(prefix, 0) != 0) return false;
  size_t colon = line.find(':', prefix.size());
  if (colon == std::string::npos) return false;
  label = line.substr(prefix.size(), colon - prefix.size());
  size_t p = colon + 1;
  while (p < line.size() && line[p] == ' ') ++p;
  head_width = p - prefix.size();
  auto digits = [&](size_t min) {
    size_t start = p;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
    return p - start >= min;
  };
  if (!digits(1) || p >= line.size() || line[p++] != '.') return false;
  const size_t frac = p;
  if (!digits(3) || p - frac != 3 || p >= line.size() || line[p++] != 's') return false;
  if (p == line.size()) return true;
  if (line.compare(p, 2, " (") != 0) return false;
  p += 2;
  return digits(1) && p + 1 == line.size() && line[p] == ')';
}

TEST(StoreOpen, ProfileLinesGoToStandardErrorInOrder) {
  ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::build_store(path, 3);

  EXPECT_EQ(stderr_of_open(path, nullptr), "");
  const std::string out = stderr_of_open(path, "");
  std::vector<std::string> phases;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("      [", 0) == 0) continue;  // the catalog load's finer lines
    std::string label;
    size_t head_width = 0;
    ASSERT_TRUE(parse_open_line(line, label, head_width)) << line;
    // The catalog load's own summary lines come before its phase line.
    if (label.rfind("catalog.", 0) == 0) {
      EXPECT_EQ(phases.size(), 1u) << line;
      continue;
    }
    EXPECT_EQ(head_width, 20u) << line;
    phases.push_back(label);
  }
  EXPECT_EQ(out.rfind("    [open] header_read:        ", 0), 0u) << out;
  EXPECT_NE(out.find("\n    [open] mmap_remap:         "), std::string::npos) << out;
  const std::vector<std::string> want = {"header_read",    "catalog_snapshot",   "codec_cache",
                                         "analyzer_cache", "text_space_states",  "collection_filter",
                                         "time_index",     "vector_by_id_cache", "mmap_remap"};
  EXPECT_EQ(phases, want) << out;
}

}  // namespace
}  // namespace zorbet
