// What the command-line tools share at their edges: how they read their input
// files, which paths they may replace, and how they stop on bad input.
//
// Input is never trusted to be small or well formed: a file is checked to be
// a regular file before it is read, lines are read in bounded pieces (a file
// without a newline is refused at the bound, not read whole), and any fault
// is an Error naming the file. A tool that meets one prints it as
// "TOOL: MESSAGE" on stderr and exits with status 1; it never writes a path
// that is also one of its inputs. Plain values and free functions; no
// locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorbet::bench {

// The longest line a tool reads: far above any document or query of the
// corpora, far below what would exhaust memory.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// A regular file open for reading from its start. Move-only; closes on
// destruction.
class InputFile {
 public:
  // Io naming `path` when it cannot be opened or is not a regular file (a
  // directory, a device, a pipe).
  static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& path() const { return path_; }
  // The size when opened.
  uint64_t size() const { return size_; }
  // Up to `out.size()` bytes from the current position; 0 at the end.
  Result<size_t> read_some(std::span<uint8_t> out);
  // Exactly `out.size()` bytes; Io naming the file when it ends first.
  Status read_exact(std::span<uint8_t> out);

 private:
  InputFile(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

// Every line of the file at `path`, without its newline (a last line without
// one counts). A line longer than `max_bytes` is a Format error naming the
// file and the line's number, found after reading at most that many bytes
// of it.
Result<std::vector<std::string>> read_lines(const std::string& path, size_t max_bytes = kMaxLineBytes);

// The text of each non-empty line of a corpus or query file: a line that
// opens with '{' is a JSON object whose "text" string is taken (escapes
// decoded, \uXXXX as a space), any other line is the text itself. A JSON
// line without a well-formed "text" string is a Format error naming the file
// and line.
Result<std::vector<std::string>> read_texts(const std::string& path);

// Io unless `written`, a path the tool is about to remove or replace, names
// none of the existing files in `inputs` (the same file by any name counts).
Status check_not_an_input(const std::string& written, std::span<const std::string> inputs);

// A file at `path` for the tool's output, after check_not_an_input; Io when it
// cannot be created.
Result<std::ofstream> open_output(const std::string& path, std::span<const std::string> inputs);

// Io naming `out`'s path unless everything written to it reached the file
// (closes it).
Status close_output(std::ofstream& out, const std::string& path);

// The directory at `path`, made with its parents when missing; Io when it or
// a parent is something other than a directory, or cannot be made.
Status make_directory(const std::string& path);

// A new, empty directory of the tool's own under the system's temporary
// directory, removed with all it holds when the tool exits (by a return from
// main or by fail).
Result<std::string> make_scratch_directory(std::string_view prefix);

// Prints "TOOL: MESSAGE" on stderr and exits with status 1.
[[noreturn]] void fail(const std::string& message);
[[noreturn]] void fail(const Error& e);

// The value of `r`, or fail with `what: ERROR`.
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r.ok()) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}
void must(const Status& s, std::string_view what);

// The count in `text`: decimal digits only (no sign, no space), at most
// UINT64_MAX; nothing for anything else.
std::optional<uint64_t> to_count(std::string_view text);

// to_count's count within [min, max], or fail naming `what`.
uint64_t parse_count(std::string_view text, std::string_view what, uint64_t min = 0, uint64_t max = UINT64_MAX);

// The tool's exit status after it wrote its report to stdout: 1 (with the
// reason on stderr) when the report did not all reach it, else 0.
int finish_stdout();

}  // namespace zorbet::bench
