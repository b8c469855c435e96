#include "base/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/blake3/blake3_kernels.h"

namespace zorbet {
namespace {

constexpr const char* kB3sum = "/usr/bin/b3sum";

std::string hex(const Digest32& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The input pattern of the published test vectors: byte i is i mod 251.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Feeds data in pieces cut at random points (empty pieces included).
Digest32 hash_in_random_pieces(std::span<const uint8_t> data, std::mt19937_64& rng) {
  Blake3Hasher h;
  size_t pos = 0;
  while (pos < data.size()) {
    // Mix tiny pieces with pieces spanning many chunks.
    const size_t cap = (rng() % 4 == 0) ? 70000 : 1500;
    const size_t take = std::min<size_t>(rng() % cap, data.size() - pos);
    h.update(data.subspan(pos, take));
    pos += take;
  }
  return h.finalize();
}

bool have_avx2() {
  blake3_force_portable_for_testing(false);
  return blake3_avx2_active();
}

constexpr Blake3Kernel kAllKernels[] = {Blake3Kernel::kPortable, Blake3Kernel::kAvx2,
                                        Blake3Kernel::kAvx512};
constexpr Blake3Kernel kSimdKernels[] = {Blake3Kernel::kAvx2, Blake3Kernel::kAvx512};

// Runs a test body under every kernel the CPU has; restores the run-time
// choice afterwards.
class Blake3Kernels : public ::testing::Test {
 protected:
  void TearDown() override { blake3_unforce_kernel_for_testing(); }

  template <typename F>
  void for_each_kernel(F&& body) {
    for (Blake3Kernel k : kAllKernels) {
      if (!blake3_kernel_available(k)) continue;
      SCOPED_TRACE(blake3_kernel_name(k));
      ASSERT_TRUE(blake3_force_kernel_for_testing(k));
      ASSERT_EQ(blake3_kernel(), k);
      body();
    }
  }
};

struct Vector {
  size_t len;
  const char* hash;
};

// Produced with b3sum (the reference implementation).
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST_F(Blake3Kernels, PublishedVectorsOneShot) {
  for_each_kernel([] {
    for (const Vector& v : kVectors) {
      EXPECT_EQ(hex(blake3(pattern(v.len))), v.hash) << "len " << v.len;
    }
  });
}

TEST_F(Blake3Kernels, PublishedVectorsByteAtATimeAndChunkMisaligned) {
  for_each_kernel([] {
    for (const Vector& v : kVectors) {
      const auto data = pattern(v.len);
      Blake3Hasher bytewise;
      for (uint8_t b : data) bytewise.update({&b, 1});
      EXPECT_EQ(hex(bytewise.finalize()), v.hash) << "bytewise, len " << v.len;

      // A 1-byte head shifts every later chunk boundary inside an update,
      // and a 1024-byte head leaves the bulk path an odd chunk counter.
      for (size_t head : {size_t{1}, size_t{1024}, size_t{3072}}) {
        if (head > data.size()) continue;
        Blake3Hasher h;
        h.update(std::span(data).first(head));
        h.update(std::span(data).subspan(head));
        EXPECT_EQ(hex(h.finalize()), v.hash) << "head " << head << ", len " << v.len;
      }
    }
  });
}

// A bulk update that ends exactly on a power-of-two boundary leaves the
// top subtree unmerged (it may be the root); finalizing there and then
// continuing must both be right.
TEST_F(Blake3Kernels, FinalizeAtSubtreeBoundariesThenContinue) {
  for_each_kernel([] {
    const auto data = pattern(300 * 1024 + 5);
    const size_t pieces[] = {2048, 2048, 4096, 8192, 16384, 32768, 1024, 1023, 1, 65536, 3000};
    Blake3Hasher h;
    size_t pos = 0;
    for (size_t piece : pieces) {
      h.update(std::span(data).subspan(pos, piece));
      pos += piece;
      EXPECT_EQ(hex(h.finalize()), hex(blake3(std::span(data).first(pos)))) << "after " << pos;
    }
    h.update(std::span(data).subspan(pos));
    EXPECT_EQ(hex(h.finalize()), hex(blake3(data)));
  });
}

// The pieces hashed on the pool join into the one-pass digest: inputs below
// the parallel size, at it, and whole or ragged numbers of 256 KiB pieces
// (even and odd counts, so the pieces' subtrees stack and merge every way),
// with and without a tail shorter than a chunk.
TEST_F(Blake3Kernels, ParallelDigestEqualsOnePass) {
  constexpr size_t kPiece = 256 * 1024;
  std::mt19937_64 rng(17);
  const auto data = random_bytes(rng, 9 * kPiece + 3000);
  const size_t sizes[] = {0,
                          1,
                          kPiece,
                          4 * kPiece - 1,
                          4 * kPiece,
                          4 * kPiece + 1,
                          4 * kPiece + 1024,
                          5 * kPiece + 1025,
                          6 * kPiece,
                          7 * kPiece + 7,
                          8 * kPiece,
                          9 * kPiece + 3000};
  for_each_kernel([&] {
    for (size_t n : sizes) {
      const std::span<const uint8_t> in = std::span(data).first(n);
      EXPECT_EQ(hex(blake3_parallel(in)), hex(blake3(in))) << "len " << n;
    }
  });
}

TEST(Blake3Hasher, FinalizeLeavesStateAndResetStartsOver) {
  const auto data = pattern(5121);
  Blake3Hasher h;
  h.update(std::span(data).first(2048));
  EXPECT_EQ(hex(h.finalize()), hex(blake3(std::span(data).first(2048))));
  EXPECT_EQ(hex(h.finalize()), hex(blake3(std::span(data).first(2048))));
  h.update(std::span(data).subspan(2048));
  EXPECT_EQ(hex(h.finalize()), kVectors[12].hash);  // 5121

  h.reset();
  EXPECT_EQ(hex(h.finalize()), kVectors[0].hash);
  h.update(std::span(data).first(1));
  EXPECT_EQ(hex(h.finalize()), kVectors[1].hash);
}

// Sizes near chunk and power-of-two boundaries, where tree shape changes.
std::vector<size_t> boundary_sizes(std::mt19937_64& rng, size_t count) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) {
    const size_t chunks = size_t{1} << (rng() % 11);  // 1 .. 1024 chunks
    const size_t base = chunks * 1024 + (rng() % 2) * 1024 * (rng() % 8);
    sizes.push_back(base - 1 + rng() % 3);
  }
  return sizes;
}

TEST_F(Blake3Kernels, PortableAndAvx2AgreeOnRandomInputs) {
  if (!have_avx2()) GTEST_SKIP() << "CPU lacks AVX2";
  std::mt19937_64 rng(0xB1A4E3);
  auto sizes = boundary_sizes(rng, 12);
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % (1 << 20));
  for (size_t n : sizes) {
    const auto data = random_bytes(rng, n);
    blake3_force_portable_for_testing(true);
    const Digest32 portable = blake3(data);
    blake3_force_portable_for_testing(false);
    const Digest32 avx2 = blake3(data);
    std::mt19937_64 split_rng(n);
    const Digest32 avx2_split = hash_in_random_pieces(data, split_rng);
    EXPECT_EQ(hex(avx2), hex(portable)) << "size " << n;
    EXPECT_EQ(hex(avx2_split), hex(portable)) << "size " << n;
  }
}

TEST_F(Blake3Kernels, ForcingAndRestoringTheKernel) {
  blake3_unforce_kernel_for_testing();
  const Blake3Kernel best = blake3_kernel();
  EXPECT_TRUE(blake3_kernel_available(best));
  // The run-time choice is the fastest kernel the CPU has.
  for (Blake3Kernel k : kAllKernels) {
    if (blake3_kernel_available(k)) {
      EXPECT_GE(static_cast<int>(best), static_cast<int>(k));
    }
  }
  EXPECT_STREQ(blake3_kernel_name(), blake3_kernel_name(best));
  EXPECT_EQ(blake3_avx2_active(), best != Blake3Kernel::kPortable);

  for (Blake3Kernel k : kAllKernels) {
    SCOPED_TRACE(blake3_kernel_name(k));
    const bool forced = blake3_force_kernel_for_testing(k);
    EXPECT_EQ(forced, blake3_kernel_available(k));
    // A kernel the CPU lacks leaves the previous choice in place.
    if (forced) {
      EXPECT_EQ(blake3_kernel(), k);
    }
    blake3_unforce_kernel_for_testing();
    EXPECT_EQ(blake3_kernel(), best);
  }

  blake3_force_portable_for_testing(true);
  EXPECT_EQ(blake3_kernel(), Blake3Kernel::kPortable);
  EXPECT_STREQ(blake3_kernel_name(), "portable");
  EXPECT_FALSE(blake3_avx2_active());
  blake3_force_portable_for_testing(false);
  EXPECT_EQ(blake3_kernel(), best);
}

TEST_F(Blake3Kernels, EverySimdKernelAgreesWithPortableOnRandomInputsAndSplits) {
  std::mt19937_64 rng(0xA5A512);
  auto sizes = boundary_sizes(rng, 16);
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % (1 << 21));
  sizes.push_back(size_t{4} << 20);  // a run of whole 256-chunk subtrees
  for (Blake3Kernel k : kSimdKernels) {
    if (!blake3_kernel_available(k)) {
      std::printf("note: CPU lacks %s, not tested\n", blake3_kernel_name(k));
      continue;
    }
    SCOPED_TRACE(blake3_kernel_name(k));
    for (size_t n : sizes) {
      const auto data = random_bytes(rng, n);
      ASSERT_TRUE(blake3_force_kernel_for_testing(Blake3Kernel::kPortable));
      const Digest32 portable = blake3(data);
      ASSERT_TRUE(blake3_force_kernel_for_testing(k));
      std::mt19937_64 split_rng(n ^ static_cast<size_t>(k));
      EXPECT_EQ(hex(blake3(data)), hex(portable)) << "size " << n;
      EXPECT_EQ(hex(hash_in_random_pieces(data, split_rng)), hex(portable)) << "size " << n;
    }
  }
}

// The bulk path only hands the kernels whole power-of-two batches starting
// at small counters, so batch sizes that leave lanes idle, counters whose
// low word wraps across a batch, and unusual flag mixes are checked on the
// kernels directly.
TEST(Blake3KernelsDirect, HashManyMatchesPortableForEveryBatchShape) {
  using blake3_internal::HashManyFn;
  struct Simd {
    Blake3Kernel kernel;
    HashManyFn fn;
  };
  const Simd simd[] = {{Blake3Kernel::kAvx2, blake3_internal::hash_many_avx2},
                       {Blake3Kernel::kAvx512, blake3_internal::hash_many_avx512}};
  struct Shape {
    size_t blocks;
    uint64_t counter;
    bool increment;
    uint8_t flags, flags_start, flags_end;
  };
  using namespace blake3_internal;
  const Shape shapes[] = {
      {kBlocksPerChunk, 0, true, 0, kChunkStart, kChunkEnd},             // chunks
      {kBlocksPerChunk, 0xFFFFFFF7, true, 0, kChunkStart, kChunkEnd},    // low word wraps
      {kBlocksPerChunk, 0x1234567800000000ull, true, 0, kChunkStart, kChunkEnd},
      {1, 0, false, kParent, 0, 0},                                      // parents
      {3, 0xFFFFFFFF, false, 0, kChunkStart, kChunkEnd},                 // fixed counter
      {2, 5, true, kRoot, kChunkEnd, kChunkStart},
  };
  constexpr size_t kMaxInputs = 41;
  std::mt19937_64 rng(0xD1EC7);
  for (const Simd& s : simd) {
    if (!blake3_kernel_available(s.kernel)) continue;
    SCOPED_TRACE(blake3_kernel_name(s.kernel));
    for (const Shape& shape : shapes) {
      // Inputs at odd, unrelated addresses: the kernels may not assume
      // alignment or a fixed stride.
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<const uint8_t*> inputs;
      for (size_t i = 0; i < kMaxInputs; ++i) {
        bufs.push_back(random_bytes(rng, shape.blocks * kBlockLen + 1 + i % 7));
        inputs.push_back(bufs.back().data() + 1 + i % 7);
      }
      for (size_t n = 1; n <= kMaxInputs; ++n) {
        // One spare slot past the end must stay untouched.
        std::vector<uint8_t> want(32 * (n + 1), 0xEE);
        std::vector<uint8_t> got(32 * (n + 1), 0xEE);
        hash_many_portable(inputs.data(), n, shape.blocks, shape.counter, shape.increment,
                           shape.flags, shape.flags_start, shape.flags_end, want.data());
        s.fn(inputs.data(), n, shape.blocks, shape.counter, shape.increment, shape.flags,
             shape.flags_start, shape.flags_end, got.data());
        EXPECT_EQ(got, want) << "n " << n << ", blocks " << shape.blocks << ", counter "
                             << shape.counter;
      }
    }
  }
}

// Compares against the reference tool on random data fed in random pieces.
class Blake3Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kB3sum)) GTEST_SKIP() << kB3sum << " not installed";
    path_ = std::filesystem::temp_directory_path() /
            ("zorbet_blake3_" + std::to_string(::getpid()) + ".bin");
  }
  void TearDown() override {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }

  std::string b3sum_of(const std::vector<uint8_t>& data) {
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = std::string(kB3sum) + " --no-names '" + path_.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int rc = ::pclose(p);
    if (!got || rc != 0) return "b3sum failed";
    return std::string(line, 64);
  }

  std::filesystem::path path_;
};

TEST_F(Blake3Reference, RandomInputsInRandomPiecesMatchB3sum) {
  std::mt19937_64 rng(0x5EED0B3);
  auto sizes = boundary_sizes(rng, 6);
  sizes.push_back(rng() % 64);
  sizes.push_back(rng() % (1 << 20));
  sizes.push_back(1 << 20);
  for (size_t n : sizes) {
    const auto data = random_bytes(rng, n);
    const std::string want = b3sum_of(data);
    EXPECT_EQ(hex(hash_in_random_pieces(data, rng)), want) << "size " << n;
    EXPECT_EQ(hex(blake3(data)), want) << "size " << n;
  }
}

}  // namespace
}  // namespace zorbet
