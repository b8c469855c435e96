/*
 * Checks, encodes, decodes and hashes the create contract. encode, encode_into and decode all go
 * through the field list given to the compact record codec, and digest hashes exactly the bytes
 * encode returns.
 */
#include "file/store/create_contract.h"

#include <cstdio>
#include <string>

namespace zorbet {

Status CreateContractV1::validate() const {
  if (schema_version != 1) {
    return Error::format("CreateContractV1: unsupported schema_version " + std::to_string(schema_version));
  }
  if (max_dim < 1 || max_dim > 65535) {
    return Error::format("CreateContractV1: max_dim " + std::to_string(max_dim) + " out of range (1..=65_535)");
  }
  // 0x1F covers the five dtype bits, so 0x21 (bit 5 set) is refused here. "%02X" of a byte gives
  // at most two digits, which hex[8] holds with its terminator.
  if (allowed_dtypes > 0x1F) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(allowed_dtypes));
    return Error::format(std::string("CreateContractV1: allowed_dtypes 0x") + hex + " contains unknown bits");
  }
  if (allowed_dtypes == 0) return Error::format("CreateContractV1: allowed_dtypes is empty");
  if (auto_promote_non_f8 < 1024) {
    return Error::format("CreateContractV1: auto_promote_non_f8 (" + std::to_string(auto_promote_non_f8) +
                         ") must be \xE2\x89\xA5 1024");
  }
  // The defaults 200000 and 500000 pass both promote checks; 1024 with an f8 threshold of 1000
  // fails this one.
  if (auto_promote_f8 < auto_promote_non_f8) {
    return Error::format("CreateContractV1: auto_promote_f8 (" + std::to_string(auto_promote_f8) +
                         ") must be \xE2\x89\xA5 auto_promote_non_f8 (" + std::to_string(auto_promote_non_f8) + ")");
  }
  return ok_status();
}

Bytes CreateContractV1::encode() const { return rc::encode(*this); }

void CreateContractV1::encode_into(Bytes& out) const { rc::encode_into(out, *this); }

Result<CreateContractV1> CreateContractV1::decode(rc::Decoder& reader) {
  CreateContractV1 c;
  reader.get(c);
  // A failed read returns the reader's error and drops the partly filled contract.
  if (reader.failed()) return reader.status().error();
  return c;
}

Digest32 CreateContractV1::digest() const { return blake3(encode()); }

}  // namespace zorbet
