// The string options of the Python API and their engine values. Every parser
// lower-cases its input in ASCII only (bytes "A" to "Z"; nothing else, no
// trimming, no Unicode folding), then matches the whole copy against its
// option's spellings, aliases included. Anything else is a Format error whose
// message shows the lower-cased copy and names only the main spellings.
//
// No Python here: the field-spec builders and the C++ tests use these too.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "db/partition_period.h"
#include "db/schema.h"
#include "file/store/durability.h"
#include "format/profile_records.h"
#include "format/vector_records.h"
#include "retrieval/vector/vector_query.h"

namespace zorbet::py {

// The text scorers by name; each value is the tag of its `db::TextScorer`
// variant.
enum class ScorerName : uint8_t {
  Bm25 = 0,
  TfidfCosine = 1,
  CountCosine = 2,
  TfidfCosineApprox = 3,
  CountCosineApprox = 4,
  Dice = 5,
  Overlap = 6,
  Containment = 7,
};

// The two codec families a spec built from Python can name.
enum class CodecFamily : uint8_t { Qam, Upq };

// When a vector space is calibrated: at its first commit, or from a given sample.
enum class CalMode : uint8_t { Auto, Now };

Result<Durability> parse_durability(std::string_view text);
Result<ScorerName> parse_scorer(std::string_view text);
Result<TfMode> parse_tf_mode(std::string_view text);
Result<Rerank> parse_rerank(std::string_view text);
Result<db::PartitionPeriod> parse_partition_period(std::string_view text);
Result<db::Lang> parse_lang(std::string_view text);
Result<Metric> parse_metric(std::string_view text);
Result<CodecFamily> parse_codec_family(std::string_view text);
Result<db::UpqDesignSource> parse_upq_design(std::string_view text);
Result<CalMode> parse_cal_mode(std::string_view text);

}  // namespace zorbet::py
