// Names in the database layer's messages stand in single quotes.
#pragma once

#include <string>
#include <string_view>

namespace zorbet::db {

// 'name'. Built by appends: g++ 12 at -O3 falsely reports overlapping copies
// (-Wrestrict) inside "'" + std::string(name).
inline std::string in_quotes(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('\'');
  out.append(name);
  out.push_back('\'');
  return out;
}

}  // namespace zorbet::db
