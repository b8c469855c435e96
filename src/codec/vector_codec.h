// The one interface through which the engine, vector search and the vector
// search state use a vector codec without knowing its family.
//
// A codec is built once (from stored parameters or by a calibration) and is
// immutable afterwards: every operation is const and may run on many threads
// at once against one shared codec (`std::shared_ptr<const VectorCodec>`).
// The only interior state a codec may have is a structure it builds once on
// first use, guarded by the codec itself.
//
// A prepared query is owned by whoever asked for it and may be shared between
// threads (`std::shared_ptr<const PreparedQuery>`). Its concrete type belongs
// to the codec that made it; handed to a codec that does not know its type it
// is refused with an Integrity error.
//
// Every fallible operation returns its result or an Error: record or query
// length mismatches and non-finite inputs are Format, a prepared context of
// the wrong type is Integrity.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/vector_records.h"

namespace zorbet {

// Base of every codec's prepared query: a query rotated and quantized once,
// then scored against many records. Immutable once made.
class PreparedQuery {
 public:
  virtual ~PreparedQuery() = default;
};

// The concrete context behind `ctx`, or null when it is of another type.
template <class T>
const T* prepared_as(const PreparedQuery& ctx) {
  return dynamic_cast<const T*>(&ctx);
}

class VectorCodec {
 public:
  virtual ~VectorCodec() = default;

  // The operations in slot order.

  // 0: the codec itself as a type-identified value, holding a pointer to the
  // concrete codec (`const QamLloydMaxCodec*`, `const UpqCodec*`), so that a
  // caller can reach that family's own operations. See `codec_as`.
  virtual std::any as_any() const = 0;
  // 1: QamLloydMax or Upq.
  virtual CodecFamily family() const = 0;
  // 2: the dimension of the vectors it codes.
  virtual uint32_t dim() const = 0;
  // 3: the fixed length of every record, in bytes.
  virtual size_t record_len() const = 0;
  // 4: ceil(dim / 64) words of sign bits of the record.
  virtual Result<std::vector<uint64_t>> sign_sketch(ByteSpan record) const = 0;
  // 5: a new record of record_len() bytes for `dim` values.
  virtual Result<Bytes> encode(std::span<const float> vector) const = 0;
  // 6: the `dim` values a record stands for.
  virtual Result<std::vector<float>> decode_lossy(ByteSpan record) const = 0;
  // 7: the distance from a float query to a record; nearer is lower.
  virtual Result<float> asymmetric_distance(std::span<const float> query, ByteSpan record, Metric metric) const = 0;
  // 8: the query prepared once for many slot-9 calls.
  virtual Result<std::shared_ptr<const PreparedQuery>> prepare_query(std::span<const float> query) const = 0;
  // 9: the distance from a prepared query to a record. A context this codec
  // did not make is Integrity.
  virtual Result<float> asymmetric_distance_prepared(const PreparedQuery& ctx, ByteSpan record,
                                                     Metric metric) const = 0;
};

// The concrete codec behind `codec` (through slot 0), or null when it is of
// another type.
template <class C>
const C* codec_as(const VectorCodec& codec) {
  const std::any self = codec.as_any();
  const C* const* p = std::any_cast<const C*>(&self);
  return p == nullptr ? nullptr : *p;
}

}  // namespace zorbet
