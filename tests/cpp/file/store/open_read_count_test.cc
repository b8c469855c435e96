// The open reads each catalog segment once: every chain is walked a single
// time, newest first, each payload decoded as it is read. Reads are counted
// per file offset through the fault layer's log.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/lifecycle.h"
#include "file/store/toc_io.h"
#include "format/frame_catalog_segment.h"
#include "support/fault_layer.h"
#include "support/load_store_fixture.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

// Read calls on descriptor `fd`, by the file offset each started at: a
// segment read starts with one read of its header at the segment's offset.
std::map<uint64_t, uint64_t> reads_by_offset(const test::FaultLayer& layer, int fd) {
  std::map<uint64_t, uint64_t> out;
  for (const test::CallRecord& r : layer.log(test::kReadCalls))
    if (r.fd == fd && r.offset >= 0) ++out[static_cast<uint64_t>(r.offset)];
  return out;
}

// The segments of a "ZBF2" frame chain, newest first.
std::vector<SegmentRef> frame_chain(int fd, std::optional<SegmentRef> root) {
  std::vector<SegmentRef> out;
  while (root) {
    out.push_back(*root);
    auto payload = read_catalog_payload(fd, *root, std::nullopt);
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
  test::ScratchDir dir;
  const std::string path = dir.path("gens.zbs");
  // Generations 2 to 6 each add a collection, three frames and the registry
  // rows of their segments: three chains of five segments.
  test::build_store(path, 6);

  struct Chain {
    const char* name;
    std::vector<SegmentRef> segments;
  };
  std::vector<Chain> chains;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto header = test::read_header(fd);
    ASSERT_TRUE(header.ok());
    auto footer = read_toc_footer_at(fd, header->footer_offset);
    ASSERT_TRUE(footer.ok());
    const TocFooterBody& body = footer->body;
    chains.push_back(
        {"collections", zbcc_chain(fd, body.catalog_root(CatalogTableKind::Collection), CatalogTableKind::Collection)});
    chains.push_back({"frames", frame_chain(fd, body.catalog_root(CatalogTableKind::Frame))});
    chains.push_back(
        {"segment registry", zbcc_chain(fd, body.catalog_root(CatalogTableKind::Segment), CatalogTableKind::Segment)});
    ::close(fd);
  }

  test::FaultLayer layer;
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const std::map<uint64_t, uint64_t> reads = layer.reads_by_offset(path);
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    EXPECT_EQ(chain.segments.size(), 5u);
    for (const SegmentRef& ref : chain.segments) {
      auto it = reads.find(ref.offset);
      EXPECT_EQ(it == reads.end() ? 0 : it->second, 1u) << "segment " << ref.segment_id << " at " << ref.offset;
    }
  }
}

// Every table kind, the legacy frame form and the registry, each a chain of
// three segments, through the catalog and registry loads.
TEST(OpenReadCount, EveryTableAndTheLegacyFrameChainAreReadOnce) {
  using test::LoadStore;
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

  test::FaultLayer layer;
  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(snap->tables.frames.stubs().size(), 3u);
  auto registry = load_segment_registry(store.fd(), body);
  ASSERT_TRUE(registry.ok()) << registry.error().to_string();
  EXPECT_EQ(segments.size(), 33u);
  const std::map<uint64_t, uint64_t> reads = reads_by_offset(layer, store.fd());
  for (const SegmentRef& ref : segments) {
    auto it = reads.find(ref.offset);
    EXPECT_EQ(it == reads.end() ? 0 : it->second, 1u) << "segment " << ref.segment_id << " at " << ref.offset;
  }
}

}  // namespace
}  // namespace zorbet
