// The table of segment kinds: which codes exist, their names and labels,
// that the reserved ones are read, and the registry indexes rows store them
// by.
#include "format/segment_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "file/store/segment_header.h"
#include "file/store/segment_io.h"
#include "support/load_store_fixture.h"

namespace zorbet {
namespace {

TEST(SegmentType, EveryCodeFromZeroTo65535) {
  const std::set<uint16_t> known = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 16,  17, 18,
                                    19, 20, 21, 22, 23, 24, 25, 32, 34, 35, 48, 254, 255};
  ASSERT_EQ(known.size(), kSegmentTypeCount);
  std::set<std::string> names;
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    auto r = segment_type_from_code(static_cast<uint16_t>(code));
    if (known.count(static_cast<uint16_t>(code)) != 0) {
      ASSERT_TRUE(r.ok()) << code;
      EXPECT_EQ(segment_type_code(*r), code);
      names.insert(segment_type_name(*r));
    } else {
      ASSERT_FALSE(r.ok()) << code;
      EXPECT_EQ(r.error().kind(), ErrorKind::Format);
    }
  }
  EXPECT_EQ(names.size(), kSegmentTypeCount);  // no two codes share a name
}

TEST(SegmentType, NamesAndLabels) {
  struct Case {
    uint16_t code;
    const char* name;
  };
  const Case cases[] = {{1, "Payload"},     {10, "VectorCatalog"},     {12, "FusionProfileCatalog"},
                        {18, "Positions"},  {24, "RawTextDictionary"}, {25, "Metadata"},
                        {32, "VectorData"}, {34, "CollectionFilter"},  {35, "CodecParams"},
                        {48, "TimeIndex"},  {254, "SegmentRegistry"},  {255, "Extension"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(segment_type_name(segment_type_from_code(c.code).value()), c.name);
    EXPECT_EQ(segment_type_label(c.code), c.name);
  }
  EXPECT_EQ(segment_type_label(0), "0x0000");
  EXPECT_EQ(segment_type_label(0x1234), "0x1234");
}

// The kinds reserved for later versions: an open must read past their
// segments, so a header naming one decodes like any other, and a segment of
// one reads back through the checks every segment read makes.
TEST(SegmentType, ReservedKindsAreRead) {
  const SegmentType reserved[] = {SegmentType::Positions,    SegmentType::TokenSet, SegmentType::MinHashSignature,
                                  SegmentType::ForwardIndex, SegmentType::RawText,  SegmentType::RawTextDictionary,
                                  SegmentType::Extension};
  test::LoadStore store;
  const Bytes payload = {1, 2, 3};
  for (SegmentType type : reserved) {
    SCOPED_TRACE(segment_type_name(type));
    SegmentHeader header;
    header.segment_type = type;
    header.segment_id = 7;
    auto decoded = SegmentHeader::decode(header.encode());
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, header);
    const SegmentRef ref = store.put(type, payload, 1);
    for (const std::optional<SegmentType>& expected : {std::optional<SegmentType>(), std::optional(type)}) {
      auto read = read_segment_at(store.fd(), ref, expected);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(read->header.segment_type, type);
      EXPECT_EQ(read->payload, payload);
    }
  }
}

TEST(SegmentType, RegistryIndexesRoundTripAndPutMetadataLast) {
  std::set<uint32_t> indexes;
  for (const SegmentTypeInfo& info : kSegmentTypes) {
    EXPECT_EQ(rc::EnumWire<SegmentType>::to_index(info.type), info.registry_index) << info.name;
    EXPECT_EQ(rc::EnumWire<SegmentType>::from_index(info.registry_index), info.type) << info.name;
    indexes.insert(info.registry_index);
  }
  EXPECT_EQ(indexes.size(), kSegmentTypeCount);
  EXPECT_EQ(*indexes.rbegin(), kSegmentTypeCount - 1);
  EXPECT_EQ(rc::EnumWire<SegmentType>::count, kSegmentTypeCount);
  EXPECT_EQ(rc::EnumWire<SegmentType>::to_index(SegmentType::Metadata), 26u);
  EXPECT_EQ(rc::EnumWire<SegmentType>::to_index(SegmentType::Extension), 25u);
}

}  // namespace
}  // namespace zorbet
