/*
 * Reads and writes files for the bench tools. InputFile wraps a read-only descriptor that is
 * checked to be a regular file. read_lines pulls that file through a 64 KiB buffer into lines that
 * may not exceed a byte bound. read_texts hands each line that opens with '{' to a small JSON
 * member reader and keeps any other line as it is. Before an output path is truncated, it must not
 * be the same file as any input. Scratch directories go into a function-local list that an atexit
 * hook empties, and fail, must and parse_count end the process with status 1.
 */
#include "tool_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace zorbet::bench {

namespace fs = std::filesystem;

Result<InputFile> InputFile::open(const std::string& path) {
  // c_str() would cut the path at an embedded NUL and open a different file, so such a path is
  // refused before ::open.
  if (path.find('\0') != std::string::npos) return Error::io_message(path + ": the path holds a NUL byte");
  // O_CLOEXEC keeps the descriptor out of any child process the tool starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return Error::io(err, "stat " + path);
  }
  // The check runs on the open descriptor rather than on the path, so the file that was checked is
  // the one that gets read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::io_message(path + (S_ISDIR(st.st_mode) ? ": is a directory, not a file" : ": not a regular file"));
  }
  // size_ is st_size at open time; later growth or truncation of the file does not change it.
  return InputFile(fd, path, static_cast<uint64_t>(st.st_size));
}

// The moved-from object is left with fd -1, so its destructor closes nothing and the descriptor is
// closed exactly once.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held now is closed before the other's is taken, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::read_some(std::span<uint8_t> out) {
  for (;;) {
    // One call asks for at most 1 GiB (1 << 30), which keeps the count well inside ssize_t. A 3
    // GiB span therefore gets at most 1 GiB back, and read_exact loops for the rest.
    const ssize_t n = ::read(fd_, out.data(), std::min(out.size(), size_t{1} << 30));
    if (n >= 0) return static_cast<size_t>(n);
    // A read cut off by a signal (EINTR) is retried; any other failure returns with errno.
    if (errno != EINTR) return Error::io(errno, "read " + path_);
  }
}

Status InputFile::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    ZORBET_ASSIGN_OR_RETURN(size_t n, read_some(out));
    // read_some returns 0 only at end of file, so a zero before the span is full means the file is
    // shorter than asked, and without this check the loop would never end.
    if (n == 0) return Error::io_message("read " + path_ + ": the file ended early");
    // Short reads are normal: the span shrinks by n and the loop asks again.
    out = out.subspan(n);
  }
  return ok_status();
}

Result<std::vector<std::string>> read_lines(const std::string& path, size_t max_bytes) {
  ZORBET_ASSIGN_OR_RETURN(InputFile in, InputFile::open(path));
  std::vector<std::string> lines;
  std::string line;
  // One buffer is reused for every read; a line that spans two chunks is carried over in `line`.
  std::vector<uint8_t> chunk(size_t{1} << 16);
  for (;;) {
    ZORBET_ASSIGN_OR_RETURN(size_t n, in.read_some(chunk));
    if (n == 0) break;
    for (size_t at = 0; at < n;) {
      const auto* begin = reinterpret_cast<const char*>(chunk.data()) + at;
      // memchr searches only the n - at bytes this read filled, never stale bytes past n.
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', n - at));
      const size_t piece = newline != nullptr ? static_cast<size_t>(newline - begin) : n - at;
      // The subtraction cannot underflow, because every append is checked here and so line.size()
      // stays at or below max_bytes. Example: with max_bytes 10, a 7-byte line and a piece of 4, 4
      // > 3 fails before the line grows past the bound.
      if (piece > max_bytes - line.size()) {
        // lines.size() + 1 is the 1-based number of the line being built, since empty lines also
        // count.
        return Error::format(path + ": line " + std::to_string(lines.size() + 1) + " is longer than " +
                             std::to_string(max_bytes) + " bytes");
      }
      line.append(begin, piece);
      at += piece;
      if (newline != nullptr) {
        lines.push_back(std::move(line));
        line.clear();
        // Steps over the '\n' itself; a '\r' before it stays in the line.
        ++at;
      }
    }
  }
  // A last line without a newline is kept. A file that ends in '\n', or an empty file, adds no
  // empty line here, but empty lines inside the file are kept.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

namespace {

// A small reader of one JSON object's members, enough to find the "text"
// string; every step checks the end of the line.
class JsonLine {
 public:
  explicit JsonLine(std::string_view s) : s_(s) {}

  // The decoded "text" member of the object, or why there is none.
  Result<std::string> text_member() {
    skip_space();
    if (!take('{')) return bad("not a JSON object");
    skip_space();
    // An object with no members has no "text".
    if (take('}')) return bad("no \"text\" string");
    for (;;) {
      std::string key;
      if (!string(key)) return bad("a malformed member name");
      skip_space();
      if (!take(':')) return bad("no ':' after a member name");
      skip_space();
      // The first "text" member decides the result and the members after it are never read. A
      // "text" member whose value is not a string is an error rather than being skipped.
      if (key == "text") {
        std::string text;
        if (!string(text)) return bad("\"text\" is not a well-formed string");
        return text;
      }
      if (!skip_value()) return bad("a malformed value");
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      // The object closed without any "text" member.
      if (take('}')) return bad("no \"text\" string");
      return bad("a member not followed by ',' or '}'");
    }
  }

 private:
  static Error bad(std::string_view why) { return Error::format(std::string(why)); }

  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string at the cursor, its escapes decoded; \uXXXX becomes a space,
  // which is all the analyzer needs of the few the corpora hold.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the escape unfinished.
      if (at_ >= s_.size()) return false;
      switch (const char e = s_[at_++]) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          // Four hex digits must remain; they are checked, but their code point is dropped.
          if (s_.size() - at_ < 4) return false;
          for (int i = 0; i < 4; ++i) {
            if (hex(s_[at_++]) < 0) return false;
          }
          out += ' ';
          break;
        default: return false;
      }
    }
    // Running off the end of the line without a closing quote is malformed.
    return false;
  }

  // Any value: a string, or the run up to the ',' or '}' that closes it at
  // this depth (numbers, literals, nested objects and arrays, whose strings
  // are stepped over whole).
  bool skip_value() {
    std::string ignored;
    // A string value goes through string(), so escaped quotes and commas inside it do not end the
    // value.
    if (at_ < s_.size() && s_[at_] == '"') return string(ignored);
    int depth = 0;
    const size_t start = at_;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      // Strings inside nested values are stepped over whole, so braces and commas within them
      // leave depth unchanged.
      if (c == '"') {
        ignored.clear();
        if (!string(ignored)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closer at depth 0 belongs to the enclosing object; the cursor stops before it so
        // text_member can take it.
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++at_;
    }
    // Fails on an empty value (as in "a":,) and on brackets still open at the end of the line.
    // Example: in {"a":[1,{"b":2}],"text":"x"}, the skip for "a" stops at the comma after ].
    return depth == 0 && at_ > start;
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

Result<std::vector<std::string>> read_texts(const std::string& path) {
  ZORBET_ASSIGN_OR_RETURN(std::vector<std::string> lines, read_lines(path));
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    // Empty lines are dropped, so the result can hold fewer entries than the file has lines.
    if (line.empty()) continue;
    // Only the first byte decides, so a line that starts with spaces before '{' is kept as plain
    // text.
    if (line[0] != '{') {
      texts.push_back(std::move(line));
      continue;
    }
    Result<std::string> text = JsonLine(line).text_member();
    if (!text.ok()) return Error::format(path + ": line " + std::to_string(i + 1) + ": " + text.error().message());
    texts.push_back(std::move(text).value());
  }
  return texts;
}

Status check_not_an_input(const std::string& written, std::span<const std::string> inputs) {
  for (const std::string& input : inputs) {
    std::error_code ec;
    // equivalent compares the files themselves, so another name for the same file is caught.
    // Called with an error code, it gives false for a written path that does not yet exist instead
    // of throwing. Empty inputs, meaning options that were not given, are skipped.
    if (!input.empty() && fs::equivalent(written, input, ec)) {
      return Error::io_message(written + ": is also an input (" + input + "); the tool would replace it");
    }
  }
  return ok_status();
}

Result<std::ofstream> open_output(const std::string& path, std::span<const std::string> inputs) {
  ZORBET_TRY(check_not_an_input(path, inputs));
  // errno is cleared so that a nonzero value afterwards can be taken as the open's own cause;
  // ofstream does not promise to set it.
  errno = 0;
  // trunc empties an existing file, which is why the input check runs first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return errno != 0 ? Error::io(errno, "create " + path) : Error::io_message("create " + path + ": cannot open it");
  }
  return out;
}

Status close_output(std::ofstream& out, const std::string& path) {
  // close flushes the buffer, and a failed flush or an earlier failed write leaves failbit set.
  out.close();
  if (out.fail()) return Error::io_message("write " + path + ": not all of the output reached the file");
  return ok_status();
}

Status make_directory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error::io(ec.value(), "make the directory " + path);
  // create_directories reports no error when `path` is an existing file.
  if (!fs::is_directory(path, ec)) return Error::io_message(path + ": exists and is not a directory");
  return ok_status();
}

namespace {

// The scratch directories made so far, removed at exit.
std::vector<std::string>& scratch_directories() {
  // The list is built by the first call, before atexit registers the hook, so the hook runs before
  // the list is destroyed.
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_scratch_directories() {
  for (const std::string& dir : scratch_directories()) {
    std::error_code ignored;  // at exit there is nobody left to tell
    fs::remove_all(dir, ignored);
  }
}

}  // namespace

Result<std::string> make_scratch_directory(std::string_view prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Error::io(ec.value(), "find the temporary directory");
  std::string pattern = (tmp / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp rewrites the six X's in `pattern` in place and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return Error::io(errno, "make a directory in " + tmp.string());
  // The hook is registered only with the first directory; later directories are only appended to
  // the list.
  if (scratch_directories().empty()) std::atexit(remove_scratch_directories);
  scratch_directories().push_back(pattern);
  return pattern;
}

void fail(const std::string& message) {
  // Lines already written to stdout come before the message when both streams go to one place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  // std::exit runs the atexit hook, so scratch directories are removed on failure too.
  std::exit(1);
}

void fail(const Error& e) { fail(e.to_string()); }

void must(const Status& s, std::string_view what) {
  if (!s.ok()) fail(std::string(what) + ": " + s.error().to_string());
}

std::optional<uint64_t> to_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // The character test comes first, so a non-digit returns before its wrapped digit is used. The
    // overflow test holds because v*10 + digit <= UINT64_MAX exactly when v <= (UINT64_MAX -
    // digit) / 10. Example: for v = 1844674407370955161, digit 5 passes and gives UINT64_MAX,
    // while digit 6 meets the bound 1844674407370955160 and is refused.
    if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

uint64_t parse_count(std::string_view text, std::string_view what, uint64_t min, uint64_t max) {
  const std::optional<uint64_t> v = to_count(text);
  // Empty text, a sign, a space and overflow all arrive as nullopt and fail with the range
  // message.
  if (!v || *v < min || *v > max) {
    fail("bad " + std::string(what) + " '" + std::string(text) + "': expected a whole number from " +
         std::to_string(min) + " to " + std::to_string(max));
  }
  return *v;
}

int finish_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // errno tells why only when this flush was the one that failed.
    std::fprintf(stderr, "%s: write the report to stdout: %s\n", program_invocation_short_name,
                 errno != 0 ? std::strerror(errno) : "an earlier write failed");
    // main returns this as its status, so a report that did not all reach stdout ends the tool
    // nonzero.
    return 1;
  }
  return 0;
}

}  // namespace zorbet::bench
