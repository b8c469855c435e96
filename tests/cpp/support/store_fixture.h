// Shared scaffolding of the create/open/recovery and engine tests: a scratch
// directory, whole-file reads and writes, a store built with a few
// generations, and the reopenable store fixture the engine tests build on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "testkit/test_commit.h"

namespace zorbet::test {

class ScratchDir {
 public:
  ScratchDir() : ScratchDir("/tmp") {}
  // Under `parent`, or /tmp when no directory can be made there. Tests that
  // rewrite a file thousands of times pass a memory-backed file system
  // (/dev/shm) to stay off the disk.
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/zorbet-life-XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr && parent != "/tmp") {
      tmpl = "/tmp/zorbet-life-XXXXXX";
      made = ::mkdtemp(tmpl.data());
    }
    dir_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline Digest32 file_digest(const std::string& path) { return blake3(read_file(path)); }

// Creates a store with the default options and drops its engine.
inline void create_store(const std::string& path, const CreateOptions& options = {}) {
  auto made = create_store_file(path, options);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
}

// Generation g (g >= 2) adds collection g-1 and frames 10*(g-1)+1 .. +3.
inline CommitPlan generation_plan(uint64_t generation) {
  CommitPlan plan;
  const uint32_t c = static_cast<uint32_t>(generation - 1);
  // Appended, not prepended: GCC 12 at -O3 misreads `"c" + std::to_string(c)`
  // as an overlapping copy (-Wrestrict).
  std::string name = "c";
  name += std::to_string(c);
  plan.collections.push_back(test_collection(c, name));
  for (uint64_t i = 1; i <= 3; ++i) plan.frames.push_back(test_frame(10 * c + i, c));
  return plan;
}

// A store at `generations` generations; returns each commit's outcome
// (index 0 is generation 2).
inline std::vector<AppendedCommit> build_store(const std::string& path, uint64_t generations) {
  create_store(path);
  std::vector<AppendedCommit> commits;
  for (uint64_t g = 2; g <= generations; ++g) {
    auto out = append_test_commit(path, generation_plan(g));
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    if (out.ok()) commits.push_back(*out);
  }
  return commits;
}

// A new store file in a scratch directory. The engine its create returned
// serves, used directly (not entered in any open registry), until the first
// reopen(), which drops it and opens the file through the fixture's private
// open registry: an engine of the fixture's own, with the group commit
// sequencer an open installs. open_in() opens the file through another
// registry, and so through an open file description of its own, as another
// process would.
class ReopenableStore {
 public:
  // `parent`: where the scratch directory goes (sweeps that make thousands
  // of stores pass a memory-backed file system, /dev/shm).
  explicit ReopenableStore(const CreateOptions& options = {}, const std::string& parent = "/tmp")
      : dir_(parent), path_(dir_.path("s.zbs")) {
    auto made = create_store_file(path_, options);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    if (made.ok()) created_ = std::move(made).value();
  }

  // The opened engine after a reopen, else the one the create returned.
  FileEngine& engine() { return shared_ ? shared_->engine() : *created_; }
  // The opened engine's handle (after a reopen).
  SharedEngine& shared() { return *shared_; }
  const std::shared_ptr<SharedEngine>& shared_ptr() const { return shared_; }
  const std::string& path() const { return path_; }

  // Commits what engine() staged, under the caller's exclusive access.
  Result<CommitResult> commit() { return commit_and_refresh(engine()); }

  // Drops the engine and opens the file anew through the private registry;
  // `mode`, when given, replaces the durability the open chose.
  void reopen(std::optional<Durability> mode = std::nullopt) {
    close();
    auto opened = open_store_file(path_, registry_);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return;
    shared_ = *opened;
    if (mode) shared_->engine().io.durability = *mode;
  }

  // Drops the engine, closing its descriptor.
  void close() {
    shared_.reset();
    created_.reset();
  }

  // The file opened through `registry`.
  Result<std::shared_ptr<SharedEngine>> open_in(OpenRegistry& registry) const {
    return open_store_file(path_, registry);
  }

 private:
  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<FileEngine> created_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> shared_;
};

}  // namespace zorbet::test
