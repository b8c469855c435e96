// Golden byte strings written as hex in tests.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zorbet::test {

// Hex digits in pairs; blanks between bytes are ignored.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char ch : hex) {
    if (ch == ' ') continue;
    digits += ch;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

}  // namespace zorbet::test
