// The power-cut picture holds exactly the bytes of the last fsync, and the
// images it builds are the ones a disk could show: whole changes in order,
// subsets, and writes torn at 512-byte file offsets.
#include "support/power_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_io.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

using test::CutImage;
using test::FaultLayer;
using test::PowerCut;
using test::ScratchDir;
using test::write_file;

Bytes filled(size_t n, char c) { return Bytes(n, static_cast<uint8_t>(c)); }

// `base` with `bytes` written at `offset`.
Bytes written(Bytes base, uint64_t offset, const Bytes& bytes) {
  if (base.size() < offset + bytes.size()) base.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), base.begin() + static_cast<ptrdiff_t>(offset));
  return base;
}

std::map<std::string, Bytes> by_label(const std::vector<CutImage>& images) {
  std::map<std::string, Bytes> out;
  for (const CutImage& i : images) {
    EXPECT_TRUE(i.bytes.has_value()) << i.label;
    if (i.bytes) out[i.label] = *i.bytes;
  }
  return out;
}

void put(int fd, const Bytes& bytes, uint64_t offset) { ASSERT_TRUE(sys::pwrite_all(fd, bytes, offset).ok()); }

// A file of 1000 'A' made before the layer (so synced), then through the
// layer: 'B' x 1000 at 700 (sectors [700,1024), [1024,1536), [1536,1700)),
// 'C' x 10 at 2000, none synced.
class PowerCutOnPlainWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("f");
    write_file(path_, a_);
    fd_ = sys::ops().open(path_.c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    put(fd_, b_, 700);
    put(fd_, c_, 2000);
  }
  void TearDown() override { sys::ops().close(fd_); }

  ScratchDir dir_;
  std::string path_;
  const Bytes a_ = filled(1000, 'A');
  const Bytes b_ = filled(1000, 'B');
  const Bytes c_ = filled(10, 'C');
  FaultLayer layer_;
  int fd_ = -1;
};

TEST_F(PowerCutOnPlainWrites, BuildsWholeChangesSubsetsAndSectorTears) {
  const PowerCut cut = PowerCut::capture(layer_, path_);
  EXPECT_EQ(cut.durable, a_);
  ASSERT_EQ(cut.pending.size(), 2u);
  EXPECT_FALSE(cut.name_pending);

  const Bytes sector0(b_.begin(), b_.begin() + 324);  // 700..1024
  const Bytes sector1(b_.begin(), b_.begin() + 512);  // 1024..1536
  const Bytes sector2(b_.begin(), b_.begin() + 164);  // 1536..1700
  const Bytes with_b = written(a_, 700, b_);
  const std::map<std::string, Bytes> want = {
      {"none", a_},
      {"all", written(with_b, 2000, c_)},
      {"first 1 of 2 changes", with_b},
      {"change 0 torn: first sector", written(a_, 700, sector0)},
      {"change 0 torn: all but the last sector", written(written(a_, 700, sector0), 1024, sector1)},
      {"change 0 torn: even sectors", written(written(a_, 700, sector0), 1536, sector2)},
      {"change 0 torn: last sector", written(a_, 1536, sector2)},
  };
  const std::map<std::string, Bytes> got = by_label(cut.images());
  for (const auto& [label, bytes] : want) {
    ASSERT_EQ(got.count(label), 1u) << label;
    EXPECT_EQ(got.at(label), bytes) << label;
  }
  // Every image is one of the combinations of the pending sectors (the 10-byte
  // write is a sector of its own), and no image is listed twice.
  std::set<Bytes> possible;
  for (int mask = 0; mask < 16; ++mask) {
    Bytes image = a_;
    if (mask & 1) image = written(image, 700, sector0);
    if (mask & 2) image = written(image, 1024, sector1);
    if (mask & 4) image = written(image, 1536, sector2);
    if (mask & 8) image = written(image, 2000, c_);
    possible.insert(image);
  }
  std::set<Bytes> seen;
  for (const auto& [label, bytes] : got) {
    EXPECT_EQ(possible.count(bytes), 1u) << label;
    EXPECT_TRUE(seen.insert(bytes).second) << label << " repeats an earlier image";
  }
}

TEST_F(PowerCutOnPlainWrites, FsyncAdvancesTheDurableImageAndTruncationsArePending) {
  ASSERT_EQ(sys::ops().fsync(fd_), 0);
  const Bytes synced = written(written(a_, 700, b_), 2000, c_);
  PowerCut cut = PowerCut::capture(layer_, path_);
  EXPECT_EQ(cut.durable, synced);
  EXPECT_TRUE(cut.pending.empty());
  ASSERT_EQ(cut.images().size(), 1u);
  EXPECT_EQ(cut.images()[0].bytes, synced);

  ASSERT_EQ(sys::ops().ftruncate(fd_, 100), 0);
  put(fd_, filled(3, 'D'), 100);
  cut = PowerCut::capture(layer_, path_);
  EXPECT_EQ(cut.durable, synced);
  const Bytes truncated(synced.begin(), synced.begin() + 100);
  const std::map<std::string, Bytes> got = by_label(cut.images());
  EXPECT_EQ(got.at("first 1 of 2 changes"), truncated);
  EXPECT_EQ(got.at("all"), written(truncated, 100, filled(3, 'D')));
}

TEST_F(PowerCutOnPlainWrites, RandomImagesFollowTheSeed) {
  const PowerCut cut = PowerCut::capture(layer_, path_);
  auto bytes_of = [&](uint64_t seed) {
    std::vector<Bytes> out;
    for (const CutImage& i : cut.images({.seed = seed})) out.push_back(*i.bytes);
    return out;
  };
  EXPECT_EQ(bytes_of(7), bytes_of(7));
}

TEST(PowerCut, ANewNameIsLostUntilItsDirectorySyncs) {
  ScratchDir dir;
  const std::string path = dir.path("new");
  FaultLayer layer;
  const int fd = sys::ops().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  put(fd, filled(10, 'N'), 0);
  ASSERT_EQ(sys::ops().fsync(fd), 0);
  PowerCut cut = PowerCut::capture(layer, path);
  EXPECT_TRUE(cut.name_pending);
  std::vector<CutImage> images = cut.images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].bytes, filled(10, 'N'));
  EXPECT_FALSE(images[1].bytes.has_value());

  const int dir_fd = sys::ops().open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  ASSERT_GE(dir_fd, 0);
  ASSERT_EQ(sys::ops().fsync(dir_fd), 0);
  sys::ops().close(dir_fd);
  sys::ops().close(fd);
  cut = PowerCut::capture(layer, path);
  EXPECT_FALSE(cut.name_pending);
  EXPECT_EQ(cut.images().size(), 1u);
}

}  // namespace
}  // namespace zorbet
