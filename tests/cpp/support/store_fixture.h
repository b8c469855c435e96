// Shared scaffolding of the create/open/recovery tests: a scratch directory,
// whole-file reads and writes, and a store built with a few generations.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "file/engine/lifecycle.h"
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

}  // namespace zorbet::test
