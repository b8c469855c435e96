// CreateContractV1: the limits a store file is created with. The file header
// keeps the BLAKE3 digest of its compact encoding and every TOC footer carries
// a full copy, so an open can tell which footers belong to this file's
// contract.
//
// A plain value type: no state beyond its fields, no locking; encoding,
// decoding, validation and hashing are pure.
#pragma once

#include <array>
#include <cstdint>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "format/compact_record.h"
#include "base/result.h"

namespace zorbet {

struct CreateContractV1 {
  // Fields in declaration order, which is also the wire order. The defaults
  // are the contract every create uses.
  uint16_t schema_version = 1;
  // true = text enabled; false = TextMode::Disabled (every text registration
  // and text query is refused). One byte 0 or 1 on the wire.
  bool text_mode = true;
  uint32_t max_dim = 4096;
  // Bit d-1 allows Dtype code d (F32, F16, BF16, F8E4M3, F8E5M2).
  uint8_t allowed_dtypes = 0x1F;
  uint64_t auto_promote_non_f8 = 200000;
  uint64_t auto_promote_f8 = 500000;
  // Hashed and carried, never interpreted.
  std::array<uint8_t, 16> reserved_tail{};

  bool operator==(const CreateContractV1&) const = default;
  ZORBET_RECORD(schema_version, text_mode, max_dim, allowed_dtypes, auto_promote_non_f8,
                auto_promote_f8, reserved_tail)

  // The six rules, in order; all refusals are Format errors. text_mode and
  // reserved_tail are not checked.
  Status validate() const;

  // The compact encoding, without validation. The record encoder cannot fail,
  // so there is no error to report.
  Bytes encode() const;
  // The same bytes appended to `out` (the TOC footer body's last field).
  void encode_into(Bytes& out) const;
  // Reads one contract from `reader`; does not validate. The first codec
  // failure (a text_mode byte other than 0 or 1, a wide marker, an early end)
  // is a Serde error.
  static Result<CreateContractV1> decode(rc::Decoder& reader);

  // The create-contract digest: BLAKE3 of encode().
  Digest32 digest() const;
};

}  // namespace zorbet
