#include "npy_file.h"

#include "base/bytes.h"
#include "tool_io.h"

#include <array>
#include <cstring>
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

// An array's extents and the size of its data.
struct NpyShape {
  size_t rows = 0;
  size_t cols = 0;
  uint64_t count = 0;
  uint64_t data_bytes = 0;
};

Error not_usable(const std::string& what, std::string_view why) {
  return Error::format(what + ": not a usable .npy array: " + std::string(why));
}

// The header length that follows the magic and version at the start of `c`:
// how many bytes the header's dictionary takes.
Result<uint32_t> take_header_length(ByteCursor& c, const std::string& what) {
  ByteSpan magic;
  uint8_t major = 0, minor = 0;
  if (!c.take_span(6, magic) || std::memcmp(magic.data(), "\x93NUMPY", 6) != 0) return not_usable(what, "no magic");
  if (!c.take_u8(major) || !c.take_u8(minor)) return not_usable(what, "truncated version");
  uint32_t header_len = 0;
  if (major == 1) {
    uint16_t len16 = 0;
    if (!c.take_le16(len16)) return not_usable(what, "truncated header length");
    header_len = len16;
  } else if (major == 2 || major == 3) {
    if (!c.take_le32(header_len)) return not_usable(what, "truncated header length");
  } else {
    return not_usable(what, "version " + std::to_string(major));
  }
  if (header_len > kMaxNpyHeaderBytes) {
    return not_usable(what, "a header of " + std::to_string(header_len) + " bytes, more than the " +
                                std::to_string(kMaxNpyHeaderBytes) + " allowed");
  }
  return header_len;
}

// The header's dictionary, for an array of T.
template <class T>
Result<NpyShape> parse_header(ByteSpan header, const std::string& what) {
  const std::string_view dict(reinterpret_cast<const char*>(header.data()), header.size());
  std::string_view descr = dict_value(dict, "descr");
  if (descr.size() >= 2 && (descr.front() == '\'' || descr.front() == '"')) descr = descr.substr(1, descr.size() - 2);
  if (descr != descr_of<T>()) {
    return not_usable(what, "dtype " + std::string(descr) + ", expected " + std::string(descr_of<T>()));
  }
  if (dict_value(dict, "fortran_order") != "False") return not_usable(what, "Fortran order");
  std::vector<uint64_t> dims;
  if (!parse_shape(dict_value(dict, "shape"), dims) || dims.empty()) return not_usable(what, "shape");
  NpyShape shape;
  shape.rows = dims[0];
  shape.cols = dims.size() == 2 ? dims[1] : 1;
  if (!checked_mul(shape.rows, shape.cols, shape.count) || !checked_mul(shape.count, sizeof(T), shape.data_bytes)) {
    return not_usable(what, "shape");
  }
  return shape;
}

// Ok when the `remaining` bytes after the header are exactly the data.
Status check_data_size(const NpyShape& shape, uint64_t remaining, const std::string& what) {
  if (remaining < shape.data_bytes) {
    return not_usable(
        what, "holds " + std::to_string(remaining) + " data bytes, shape needs " + std::to_string(shape.data_bytes));
  }
  if (remaining > shape.data_bytes)
    return not_usable(what, std::to_string(remaining - shape.data_bytes) + " bytes past the data");
  return ok_status();
}

}  // namespace

// The header is read in bounded steps (magic and version, the length field
// they imply, then the length it states) and the data only once the file is
// known to hold exactly the bytes the shape needs: a hostile header can make
// no large allocation.
template <class T>
Result<NpyArray<T>> read_npy(const std::string& path) {
  ZORBET_ASSIGN_OR_RETURN(InputFile in, InputFile::open(path));
  // The length field is two bytes in version 1, four after it.
  std::array<uint8_t, 12> start{};
  size_t start_len = in.size() < 8 ? static_cast<size_t>(in.size()) : 8;
  ZORBET_TRY(in.read_exact(std::span<uint8_t>(start).first(start_len)));
  if (start_len == 8) {
    const size_t field = start[6] == 1 ? 2 : 4;
    const size_t more = in.size() - 8 < field ? static_cast<size_t>(in.size() - 8) : field;
    ZORBET_TRY(in.read_exact(std::span<uint8_t>(start).subspan(8, more)));
    start_len += more;
  }
  ByteCursor c(ByteSpan(start.data(), start_len));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t header_len, take_header_length(c, path));
  if (header_len > in.size() - start_len) return not_usable(path, "truncated header");
  Bytes header(header_len);
  ZORBET_TRY(in.read_exact(header));
  ZORBET_ASSIGN_OR_RETURN(const NpyShape shape, parse_header<T>(header, path));
  ZORBET_TRY(check_data_size(shape, in.size() - start_len - header_len, path));
  NpyArray<T> out;
  out.rows = shape.rows;
  out.cols = shape.cols;
  out.values.resize(shape.count);
  ZORBET_TRY(in.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.values.data()), shape.data_bytes)));
  return out;
}

template Result<NpyArray<float>> read_npy<float>(const std::string&);
template Result<NpyArray<int32_t>> read_npy<int32_t>(const std::string&);

}  // namespace zorbet::bench
