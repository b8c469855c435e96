// The table of segment kinds: which codes exist, their names and labels,
// which are reserved, and the registry indexes rows store them by.
#include "format/segment_type.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "file/store/segment_header.h"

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

// The kinds of later versions: an open must read past their segments, so a
// header naming one decodes like any other (no writer of this version
// makes one).
TEST(SegmentType, ReservedKindsAreReadButNeverWritten) {
  const SegmentType reserved[] = {SegmentType::Positions,    SegmentType::TokenSet, SegmentType::MinHashSignature,
                                  SegmentType::ForwardIndex, SegmentType::RawText,  SegmentType::RawTextDictionary,
                                  SegmentType::Extension};
  for (SegmentType type : reserved) {
    SCOPED_TRACE(segment_type_name(type));
    EXPECT_TRUE(segment_type_reserved(type));
    SegmentHeader header;
    header.segment_type = type;
    header.segment_id = 7;
    auto read = SegmentHeader::decode(header.encode());
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, header);
  }
  // They are the kinds the table marks so, no more.
  size_t marked = 0;
  for (const SegmentTypeInfo& info : kSegmentTypes) marked += segment_type_reserved(info.type) ? 1 : 0;
  EXPECT_EQ(marked, std::size(reserved));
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
