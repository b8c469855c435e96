// Replays a fuzz target without libFuzzer: runs its entry point on the empty
// input and on every file under the folders named on the command line (a
// folder that does not exist is skipped), so that the ordinary test run keeps
// the corpus and the inputs that once failed passing. A target reports a
// failure by crashing or aborting, which fails the test; sanitizer builds
// catch reads past an input, since each gets a buffer of exactly its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_under(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Dot files keep empty folders in the tree; they are no inputs.
    if (entry.is_regular_file() && entry.path().filename().string().rfind('.', 0) != 0) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t empty = 0;
  LLVMFuzzerTestOneInput(&empty, 0);
  size_t replayed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path folder = argv[i];
    if (!std::filesystem::is_directory(folder)) {
      std::printf("no folder %s, skipped\n", folder.c_str());
      continue;
    }
    for (const auto& path : inputs_under(folder)) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::printf("replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
      std::fflush(stdout);
      auto copy = std::make_unique<uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), copy.get());
      LLVMFuzzerTestOneInput(copy.get(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
