// The open reads each catalog segment once: every chain is walked a single
// time, newest first, each payload decoded as it is read. Reads are counted
// per file offset through the system-call table.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_io.h"
#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "file/store/lifecycle.h"
#include "file/store/toc_io.h"
#include "format/frame_catalog_segment.h"
#include "support/load_store_fixture.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

// Counts, per file offset, the read calls that start there: a segment read
// starts with one read of its header at the segment's offset.
std::map<uint64_t, int>* g_reads_at = nullptr;

ssize_t counted_read(int fd, void* buf, size_t n) {
  const off_t at = sys::real_ops().lseek(fd, 0, SEEK_CUR);
  if (at >= 0) ++(*g_reads_at)[static_cast<uint64_t>(at)];
  return sys::real_ops().read(fd, buf, n);
}

ssize_t counted_pread(int fd, void* buf, size_t n, off_t off) {
  ++(*g_reads_at)[static_cast<uint64_t>(off)];
  return sys::real_ops().pread(fd, buf, n, off);
}

class ReadCounter {
 public:
  ReadCounter() : table_(sys::real_ops()) {
    table_.read = counted_read;
    table_.pread = counted_pread;
    g_reads_at = &reads_at_;
    guard_.emplace(table_);
  }
  ~ReadCounter() {
    guard_.reset();
    g_reads_at = nullptr;
  }
  ReadCounter(const ReadCounter&) = delete;
  ReadCounter& operator=(const ReadCounter&) = delete;

  int reads_at(uint64_t offset) const {
    auto it = reads_at_.find(offset);
    return it == reads_at_.end() ? 0 : it->second;
  }

 private:
  std::map<uint64_t, int> reads_at_;
  sys::Ops table_;
  std::optional<sys::ScopedOpsOverride> guard_;
};

// The segments of a "ZBF2" frame chain, newest first.
std::vector<SegmentRef> frame_chain(int fd, std::optional<SegmentRef> root) {
  std::vector<SegmentRef> out;
  while (root) {
    out.push_back(*root);
    auto payload = read_catalog_payload(fd, *root, 0);
    EXPECT_TRUE(payload.ok());
    if (!payload.ok()) break;
    auto decoded = FrameCatalogSegment::decode(*payload);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) break;
    root = decoded->previous_root;
  }
  return out;
}

std::vector<SegmentRef> zbcc_chain(int fd, const std::optional<SegmentRef>& root, CatalogTableKind kind) {
  auto chain = read_catalog_chain(fd, root, kind);
  EXPECT_TRUE(chain.ok()) << chain.error().to_string();
  return chain.ok() ? *chain : std::vector<SegmentRef>{};
}

TEST(OpenReadCount, EachCatalogSegmentOfSeveralGenerationsIsReadOnce) {
  testutil::ScratchDir dir;
  const std::string path = dir.path("gens.zbs");
  // Generations 2 to 6 each add a collection, three frames and the registry
  // rows of their segments: three chains of five segments.
  testutil::build_store(path, 6);

  struct Chain {
    const char* name;
    std::vector<SegmentRef> segments;
  };
  std::vector<Chain> chains;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto header = testutil::read_header(fd);
    ASSERT_TRUE(header.ok());
    auto footer = read_toc_footer_at(fd, header->footer_offset);
    ASSERT_TRUE(footer.ok());
    const TocFooterBody& body = footer->body;
    chains.push_back({"collections", zbcc_chain(fd, body.catalog_root(CatalogTableKind::Collection),
                                                CatalogTableKind::Collection)});
    chains.push_back({"frames", frame_chain(fd, body.catalog_root(CatalogTableKind::Frame))});
    chains.push_back({"segment registry", zbcc_chain(fd, body.catalog_root(CatalogTableKind::Segment),
                                                     CatalogTableKind::Segment)});
    ::close(fd);
  }

  ReadCounter counter;
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    EXPECT_EQ(chain.segments.size(), 5u);
    for (const SegmentRef& ref : chain.segments)
      EXPECT_EQ(counter.reads_at(ref.offset), 1) << "segment " << ref.segment_id << " at " << ref.offset;
  }
}

// Every table kind, the legacy frame form and the registry, each a chain of
// three segments, through the catalog and registry loads.
TEST(OpenReadCount, EveryTableAndTheLegacyFrameChainAreReadOnce) {
  using testing::LoadStore;
  using K = CatalogTableKind;
  LoadStore store;
  TocFooterBody body;
  std::vector<SegmentRef> segments;
  auto chain = [&]<class Row>(K kind, const std::vector<Row>& rows) {
    std::optional<SegmentRef> root;
    for (int i = 0; i < 3; ++i) {
      root = store.put_catalog<Row>(kind, rows, root);
      segments.push_back(*root);
    }
    body.catalog_root(kind) = root;
  };
  CollectionDesc collection;
  collection.id = 1;
  collection.name = "c";
  chain(K::Collection, std::vector<CollectionDesc>{collection});
  chain(K::TextSpace, std::vector<TextSpaceDesc>{TextSpaceDesc{2, "t", 1, 1, 1, 0, 0}});
  chain(K::Analyzer, std::vector<AnalyzerDesc>{AnalyzerDesc::english(1)});
  chain(K::FieldSchema, std::vector<FieldSchemaDesc>{FieldSchemaDesc::single_body(1)});
  chain(K::RetrievalProfile, std::vector<RetrievalProfileDesc>{RetrievalProfileDesc::default_bm25(1)});
  EmbeddingSpaceDesc space;
  space.id = 1;
  chain(K::EmbeddingSpace, std::vector<EmbeddingSpaceDesc>{space});
  CodecDesc codec;
  codec.id = 1;
  chain(K::Codec, std::vector<CodecDesc>{codec});
  VectorCatalogEntry vector;
  vector.vector_id = 1;
  chain(K::Vector, std::vector<VectorCatalogEntry>{vector});
  FusionProfileDesc fusion;
  fusion.id = 1;
  chain(K::FusionProfile, std::vector<FusionProfileDesc>{fusion});
  SegmentCatalogEntry entry;
  entry.segment_id = 1;
  chain(K::Segment, std::vector<SegmentCatalogEntry>{entry});
  {
    FrameDesc frame;
    std::optional<SegmentRef> root;
    for (uint64_t id = 1; id <= 3; ++id) {
      frame.frame_id = id;
      root = store.put_legacy_frames({frame}, root);
      segments.push_back(*root);
    }
    body.catalog_root(K::Frame) = root;
  }

  ReadCounter counter;
  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(snap->tables.frames.stubs().size(), 3u);
  auto registry = load_segment_registry(store.fd(), body);
  ASSERT_TRUE(registry.ok()) << registry.error().to_string();
  EXPECT_EQ(segments.size(), 33u);
  for (const SegmentRef& ref : segments)
    EXPECT_EQ(counter.reads_at(ref.offset), 1) << "segment " << ref.segment_id << " at " << ref.offset;
}

}  // namespace
}  // namespace zorbet
