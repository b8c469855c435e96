#include "npy_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace zorbet::bench {

namespace {

template <class T>
constexpr std::string_view descr_of() {
  if constexpr (std::is_same_v<T, float>) {
    return "<f4";
  } else {
    static_assert(std::is_same_v<T, int32_t>);
    return "<i4";
  }
}

// The text after `'key':` up to the next top-level comma or closing brace,
// trimmed; empty when the key is absent.
std::string_view dict_value(std::string_view dict, std::string_view key) {
  const std::string quoted = "'" + std::string(key) + "'";
  const size_t at = dict.find(quoted);
  if (at == std::string_view::npos) return {};
  size_t i = dict.find(':', at + quoted.size());
  if (i == std::string_view::npos) return {};
  ++i;
  int depth = 0;
  size_t end = i;
  for (; end < dict.size(); ++end) {
    const char c = dict[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
    if (depth < 0) break;
  }
  std::string_view v = dict.substr(i, end - i);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// "(117659, 768)", "(1000,)" or "()" into at most two extents.
bool parse_shape(std::string_view text, std::vector<uint64_t>& dims) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    uint64_t v = 0;
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(text[n] - '0');
      ++n;
    }
    if (n == 0) return false;
    dims.push_back(v);
    text.remove_prefix(n);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!text.empty()) {
      if (text.front() != ',') return false;
      text.remove_prefix(1);
    }
  }
  return dims.size() <= 2;
}

}  // namespace

template <class T>
Result<NpyArray<T>> parse_npy(ByteSpan bytes, const std::string& what) {
  auto bad = [&](std::string_view why) {
    return Error::format(what + ": not a usable .npy array: " + std::string(why));
  };
  ByteCursor c(bytes);
  ByteSpan magic;
  uint8_t major = 0, minor = 0;
  if (!c.take_span(6, magic) || std::memcmp(magic.data(), "\x93NUMPY", 6) != 0) return bad("no magic");
  if (!c.take_u8(major) || !c.take_u8(minor)) return bad("truncated version");
  uint32_t header_len = 0;
  if (major == 1) {
    uint16_t len16 = 0;
    if (!c.take_le16(len16)) return bad("truncated header length");
    header_len = len16;
  } else if (major == 2 || major == 3) {
    if (!c.take_le32(header_len)) return bad("truncated header length");
  } else {
    return bad("version " + std::to_string(major));
  }
  ByteSpan header;
  if (!c.take_span(header_len, header)) return bad("truncated header");
  const std::string_view dict(reinterpret_cast<const char*>(header.data()), header.size());
  std::string_view descr = dict_value(dict, "descr");
  if (descr.size() >= 2 && (descr.front() == '\'' || descr.front() == '"')) descr = descr.substr(1, descr.size() - 2);
  if (descr != descr_of<T>()) {
    return bad("dtype " + std::string(descr) + ", expected " + std::string(descr_of<T>()));
  }
  if (dict_value(dict, "fortran_order") != "False") return bad("Fortran order");
  std::vector<uint64_t> dims;
  if (!parse_shape(dict_value(dict, "shape"), dims) || dims.empty()) return bad("shape");
  NpyArray<T> out;
  out.rows = dims[0];
  out.cols = dims.size() == 2 ? dims[1] : 1;
  uint64_t count = 0, byte_count = 0;
  if (!checked_mul(out.rows, out.cols, count) || !checked_mul(count, sizeof(T), byte_count)) return bad("shape");
  ByteSpan data;
  if (!c.take_span(byte_count, data)) {
    return bad("holds " + std::to_string(c.remaining()) + " data bytes, shape needs " + std::to_string(byte_count));
  }
  if (!c.at_end()) return bad(std::to_string(c.remaining()) + " bytes past the data");
  out.values.resize(count);
  if (count > 0) std::memcpy(out.values.data(), data.data(), byte_count);
  return out;
}

template <class T>
Result<NpyArray<T>> read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::io(errno, "open " + path);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::io(errno, "read " + path);
  return parse_npy<T>(bytes, path);
}

template Result<NpyArray<float>> parse_npy<float>(ByteSpan, const std::string&);
template Result<NpyArray<int32_t>> parse_npy<int32_t>(ByteSpan, const std::string&);
template Result<NpyArray<float>> read_npy<float>(const std::string&);
template Result<NpyArray<int32_t>> read_npy<int32_t>(const std::string&);

}  // namespace zorbet::bench
