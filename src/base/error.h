// The one error value of the engine. Every fallible operation returns its
// result or an Error; nothing throws across the engine's boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorbet {

// The order is fixed: the Python binding maps kinds by index.
enum class ErrorKind : uint8_t {
  Io = 0,
  Format = 1,
  Serde = 2,
  Integrity = 3,
  Signature = 4,
  Compression = 5,
  Unsupported = 6,
  NotCalibrated = 7,
  SchemaMismatch = 8,
  Busy = 9,
  Other = 10,
};

const char* error_kind_name(ErrorKind kind);

class Error {
 public:
  // Io from a failed system call: keeps the error number (0 never appears).
  static Error io(int errnum);
  // Io with the error number, its text prefixed by what was being done.
  static Error io(int errnum, std::string_view context);
  // Io without an error number, for short reads and writes that made no
  // progress and for paths no system call could be given.
  static Error io_message(std::string message);
  static Error format(std::string message);
  static Error serde(std::string message);
  static Error integrity(std::string message);
  static Error signature();
  static Error compression(std::string message);
  static Error unsupported(std::string message);
  static Error not_calibrated(std::string space);
  static Error schema_mismatch(std::string collection, std::string detail);
  static Error busy(std::string message);
  static Error other(std::string message);

  // A failed internal assertion. It stops the operation like any error, but
  // the binding raises it as an exception of its own, never as a kind of the
  // module's exception classes. `is_bug()` tells the two apart.
  static Error bug(std::string_view what);
  static Error bug(std::string_view what, const Error& cause);

  // A failure of the compact record codec; its text is the codec's own.
  static Error from_record_codec(std::string codec_text);

  // The same error (kind, error number, bug flag, collection) carrying
  // `message` instead, for callers that put their own context before an
  // error they pass on.
  Error with_message(std::string message) const;

  ErrorKind kind() const { return kind_; }
  bool is_bug() const { return bug_; }
  // The carried message: for Io the description, for NotCalibrated the space
  // name, for SchemaMismatch the detail; empty for Signature.
  const std::string& message() const { return message_; }
  // SchemaMismatch only: the collection's name.
  const std::string& collection() const { return collection_; }
  // Io only: the error number, or 0 for an Io made by io_message.
  int io_errno() const { return errno_; }

  // The text shown to the user ("format error: ...").
  std::string to_string() const;
  // Kind name plus contents (`Format("...")`), used in "BUG: " stops.
  std::string debug_string() const;

  bool operator==(const Error& other) const = default;

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  bool bug_ = false;
  int errno_ = 0;
  std::string message_;
  std::string collection_;
};

// Symbolic name of an error number ("ENOSPC"), or "errno N" when unknown.
std::string errno_name(int errnum);

}  // namespace zorbet
