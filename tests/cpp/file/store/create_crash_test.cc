// A create cut short by a crash: whatever reached the disk, the path names no
// file or a whole store, and a new create or open succeeds.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/lifecycle.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::Call;
using test::ScratchDir;

// The calls after which a create is cut: every change of contents or names
// and every sync.
constexpr test::CallSet kCutPoints = {Call::Ftruncate, Call::Write, Call::Pwrite,          Call::Fsync,
                                      Call::FsyncDir,  Call::Link,  Call::RenameNoReplace, Call::Unlink};

constexpr uint64_t kStoreSize = 4242;  // header and initial footer

// How the create names its file.
enum class Naming { Link, ExclusiveRename };

// What of the unsynced state a power cut keeps.
struct CrashCase {
  const char* name;
  std::function<bool(const test::UnsyncedChange&)> keep_change;  // none kept when unset
  bool keep_names;
};

std::vector<CrashCase> crash_cases() {
  auto all = [](const test::UnsyncedChange&) { return true; };
  auto every_other = [](const test::UnsyncedChange& c) { return c.seq % 2 == 1; };
  return {
      {"nothing unsynced kept", nullptr, false},      {"unsynced names kept", nullptr, true},
      {"unsynced writes kept", all, false},           {"everything kept", all, true},
      {"every other write kept", every_other, false}, {"every other write and the names kept", every_other, true},
  };
}

std::vector<std::string> dir_entries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes the file system look as if it had no hard links.
void apply_naming(test::FaultLayer& layer, Naming naming) {
  if (naming == Naming::ExclusiveRename) layer.always(Call::Link, test::Fault::fail(EPERM));
}

// The number of cut points of an uncut create.
uint64_t cut_points(Naming naming) {
  ScratchDir dir;
  test::FaultLayer layer;
  apply_naming(layer, naming);
  auto made = create_store_file(dir.path("s.zbs"), {});
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return layer.count(kCutPoints);
}

TEST(CreateCrash, PathHoldsNoFileOrAWholeStoreAfterACutAnywhere) {
  for (Naming naming : {Naming::Link, Naming::ExclusiveRename}) {
    const char* naming_name = naming == Naming::Link ? "link" : "exclusive rename";
    const uint64_t cuts = cut_points(naming);
    // ftruncate, 3 x (write, fsync), then link and unlink, or the refused
    // link and the rename, then the directory fsync.
    EXPECT_EQ(cuts, 10u) << naming_name;
    size_t stores = 0, free_paths = 0;
    for (uint64_t cut = 0; cut <= cuts; ++cut) {
      for (const CrashCase& crash : crash_cases()) {
        const std::string what =
            std::string(naming_name) + ", cut after " + std::to_string(cut) + " calls, " + crash.name;
        SCOPED_TRACE(what);
        ScratchDir dir;
        const std::string path = dir.path("s.zbs");
        {
          test::FaultLayer layer;
          apply_naming(layer, naming);
          // From the cut on, nothing reaches the disk: each call answers
          // without being made, as if the process had died there.
          layer.from(kCutPoints, cut, test::Fault::returns(0));
          {
            auto made = create_store_file(path, {});
            (void)made;
          }
          test::CrashOptions options;
          options.keep_change = crash.keep_change;
          options.keep_names = crash.keep_names;
          layer.simulate_crash(options);
        }

        // At most the path and one stray building name.
        const std::vector<std::string> left = dir_entries(dir);
        ASSERT_LE(left.size(), 2u);
        for (const std::string& name : left) {
          EXPECT_TRUE(name == "s.zbs" || (name.rfind("s.zbs.", 0) == 0 && name.ends_with(".creating"))) << name;
        }
        if (test::file_exists(path)) {
          ++stores;
          EXPECT_EQ(test::read_file(path).size(), kStoreSize);
        } else {
          ++free_paths;
          auto again = create_store_file(path, {});
          ASSERT_TRUE(again.ok()) << again.error().to_string();
        }
        OpenRegistry registry;
        auto opened = open_store_file(path, registry);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_EQ((*opened)->engine().generation(), 1u);
      }
    }
    // Both outcomes occur: the sweep reaches past the naming.
    EXPECT_GT(stores, 0u) << naming_name;
    EXPECT_GT(free_paths, 0u) << naming_name;
  }
}

}  // namespace
}  // namespace zorbet
