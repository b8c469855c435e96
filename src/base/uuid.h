// Version-4 UUIDs from the system entropy source, and the hexadecimal forms
// they are written in (file names of stores being created, create
// contracts).
//
// Source: getentropy() through the system-call table (sys_io.h), so tests
// can make it fail; 122 of the 128 bits are random, the rest are the
// version (4) and variant (10) bits.
//
// State and threads: none held; any thread may call.
//
// Failures: an entropy source that fails is Io ("could not retrieve random
// bytes for uuid", with the system error); the text forms cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The bytes of two hexadecimal digits each (either case, high nibble first,
// no separators); none for an odd length or any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace zorbet
