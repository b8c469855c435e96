// A search request: at most one text channel and any number of vector
// channels, how their rankings are fused, an optional recency rule, how
// many hits to return and an optional reference time.
//
// Plain values owned by the request; the queries are copies. Every field
// always holds a value: a new request carries the defaults below, and every
// scorer carries concrete parameters (the builder fills BM25's k1 = 1.2,
// b = 0.75 and TF-IDF's Log mode when the caller gives none). Nothing here
// checks a value: planning and the scorers do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "format/profile_records.h"
#include "retrieval/vector/vector_query.h"

namespace zorbet::db {

// How a text channel scores. The variant's index is the scorer's one-byte
// tag.
struct TextScorer {
  struct Bm25 {
    float k1 = 1.2f;
    float b = 0.75f;
    bool operator==(const Bm25&) const = default;
  };
  struct TfidfCosine {
    TfMode tf_mode = TfMode::Log;
    bool operator==(const TfidfCosine&) const = default;
  };
  struct CountCosine {
    bool operator==(const CountCosine&) const = default;
  };
  struct TfidfCosineApprox {
    TfMode tf_mode = TfMode::Log;
    bool operator==(const TfidfCosineApprox&) const = default;
  };
  struct CountCosineApprox {
    bool operator==(const CountCosineApprox&) const = default;
  };
  struct Dice {
    bool operator==(const Dice&) const = default;
  };
  struct Overlap {
    bool operator==(const Overlap&) const = default;
  };
  struct Containment {
    bool operator==(const Containment&) const = default;
  };

  std::variant<Bm25, TfidfCosine, CountCosine, TfidfCosineApprox, CountCosineApprox, Dice, Overlap, Containment>
      choice = Bm25{};

  uint8_t tag() const { return static_cast<uint8_t>(choice.index()); }

  bool operator==(const TextScorer&) const = default;
};

struct TextChannel {
  // A text field of the schema.
  std::string field;
  // Analysed by the text space's analyzer.
  std::string query;
  TextScorer scorer;

  bool operator==(const TextChannel&) const = default;
};

struct VectorChannel {
  // A vector field of the schema.
  std::string field;
  std::vector<float> query;
  Rerank rerank = Rerank::Accurate;

  bool operator==(const VectorChannel&) const = default;
};

// How the channels' rankings are merged. The variant's index is the tag.
struct Fusion {
  // Reciprocal-rank fusion with constant k.
  struct Rrf {
    uint32_t k = 60;
    bool operator==(const Rrf&) const = default;
  };
  // Weighted scores: `text` for the text channel, `vector` for every vector
  // channel.
  struct Weighted {
    float text = 0.0f;
    float vector = 0.0f;
    bool operator==(const Weighted&) const = default;
  };

  std::variant<Rrf, Weighted> choice = Rrf{};

  uint8_t tag() const { return static_cast<uint8_t>(choice.index()); }

  bool operator==(const Fusion&) const = default;
};

// A recency rule. The variant's index is the tag.
struct Recency {
  // Only frames created in [from, to], both ends included.
  struct Range {
    int64_t from = 0;
    int64_t to = 0;
    bool operator==(const Range&) const = default;
  };
  // Each fused score times a half-life decay of the frame's age.
  struct HalfLife {
    double days = 0.0;
    bool operator==(const HalfLife&) const = default;
  };
  // One more reciprocal-rank channel: the fused frames newest first, of
  // weight `weight`; needs Rrf fusion. `half_life_days` is carried and
  // takes no part in the ranking.
  struct RrfChannel {
    double half_life_days = 0.0;
    float weight = 0.0f;
    bool operator==(const RrfChannel&) const = default;
  };

  std::variant<Range, HalfLife, RrfChannel> choice;

  uint8_t tag() const { return static_cast<uint8_t>(choice.index()); }

  bool operator==(const Recency&) const = default;
};

struct Search {
  std::optional<TextChannel> text_channel;
  // In the order added; several may name one field.
  std::vector<VectorChannel> vector_channels;
  Fusion fusion;
  std::optional<Recency> recency;
  // 0 returns an empty result at once.
  uint64_t top_k = 10;
  // Unix seconds of the half-life's reference time; absent: the clock.
  std::optional<int64_t> now;

  // Sets the text channel, dropping any earlier one.
  Search& text(std::string field, std::string query, TextScorer scorer) & {
    text_channel = TextChannel{std::move(field), std::move(query), scorer};
    return *this;
  }
  // Appends a vector channel with a copy of `query`.
  Search& vector(std::string field, std::span<const float> query, Rerank rerank = Rerank::Accurate) & {
    vector_channels.push_back(VectorChannel{std::move(field), std::vector<float>(query.begin(), query.end()), rerank});
    return *this;
  }
  Search text(std::string field, std::string query, TextScorer scorer) && {
    return std::move(text(std::move(field), std::move(query), scorer));
  }
  Search vector(std::string field, std::span<const float> query, Rerank rerank = Rerank::Accurate) && {
    return std::move(vector(std::move(field), query, rerank));
  }

  bool operator==(const Search&) const = default;
};

}  // namespace zorbet::db
