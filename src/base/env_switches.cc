/*
 * Turns the query environment variables into values; each reader caches its result in a
 * function-local static, so the environment is read on the first call only. A fanout value accepts
 * one leading plus and decimal digits, with overflow checked at each digit.
 */
#include "base/env_switches.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/utf8.h"

namespace zorbet {

uint64_t parse_query_fanout(const char* value) {
  constexpr uint64_t kDefault = 2;
  if (value == nullptr) return kDefault;
  size_t len = std::strlen(value);
  if (!valid_utf8(ByteSpan(reinterpret_cast<const uint8_t*>(value), len))) return kDefault;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == '\0') return kDefault;
  uint64_t n = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefault;
    uint64_t next;
    if (!checked_mul(n, 10, next) || !checked_add(next, static_cast<uint64_t>(*p - '0'), next)) {
      return kDefault;
    }
    n = next;
  }
  // A parsed zero, written as "0", "+0" or "000", means no limit.
  return n == 0 ? kFanoutUnlimited : n;
}

uint64_t read_query_fanout_env() {
  static const uint64_t value = parse_query_fanout(std::getenv("ZORBET_QUERY_FANOUT"));
  return value;
}

bool read_query_profile_env() {
  static const bool value = std::getenv("ZORBET_QUERY_PROFILE") != nullptr;
  return value;
}

}  // namespace zorbet
