// Version-4 UUIDs from the system entropy source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace zorbet {

using Uuid = std::array<uint8_t, 16>;

// 16 random bytes with the version (4) and variant (10) bits set. An entropy
// failure is Io.
Result<Uuid> new_uuid_v4();
// Lowercase hyphenated form: 8-4-4-4-12 hex digits.
std::string uuid_to_string(const Uuid& uuid);
// Lowercase hexadecimal of any bytes.
std::string to_hex(const uint8_t* data, size_t len);

}  // namespace zorbet
