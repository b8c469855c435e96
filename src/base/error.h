// The one error value of the engine. Every fallible operation returns its
// result or an Error; nothing throws across the engine's boundary.
//
// Beside its kind and texts an error may carry where it came from, for the
// open's recovery to judge it by: a cause tag, set where the error is made,
// that says whether the bytes behind it are covered by a checksum that held;
// and the segment (id, offset) that a load was reading when it failed. Both
// are provenance only: they are not part of the display text, and equality
// does not compare them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // Memory ran out inside a library that reports it as an error code (a
  // compression context, a mapping of the file); the binding raises
  // MemoryError. Appended, so the indices above stay.
  OutOfMemory = 11,
};

const char* error_kind_name(ErrorKind kind);

// `s` in double quotes with backslash escapes for a quote, a backslash and
// control characters, as a debug print shows it: a text holding quotes or
// control characters cannot be mistaken for the end of its field.
std::string debug_quoted(std::string_view s);

// What produced an error, as far as the bytes of the store are concerned.
enum class ErrorCause : uint8_t {
  // Not made from stored bytes (a failed system call, a caller's request), or
  // made where nobody tagged it. Never taken for damage.
  Unclassified = 0,
  // The file ended before the bytes a read needed: a torn or cut tail.
  ShortRead,
  // Bytes that no checksum which held covers: a segment header, a footer
  // prologue or body, a header that disagrees with the reference naming it,
  // or bytes whose checksum did not match.
  UnverifiedBytes,
  // Decoded from a payload whose BLAKE3 matched: its writer stored it so (a
  // writer fault, or a format this version does not read).
  VerifiedPayload,
  // A stored id the allocator refuses, in a catalog whose checksums held.
  InvalidStoredId,
};

const char* error_cause_name(ErrorCause cause);

// The segment a failing load was reading: its id and the file offset of its
// header.
struct SegmentLocation {
  uint64_t segment_id = 0;
  uint64_t offset = 0;

  bool operator==(const SegmentLocation&) const = default;
};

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
  // `what` names the step that could not get its memory ("zstd encode"); a
  // name of up to 15 bytes needs no allocation of its own.
  static Error out_of_memory(std::string what);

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
  // Io only: the path the failed system call was given, where it had one,
  // so that the binding can name the file as the platform's own errors do;
  // empty otherwise. Not part of the display text.
  const std::string& path() const { return path_; }
  // The same error naming `path`, unless it already names one: the call
  // that failed on a path knows it best.
  Error at_path(std::string path) &&;

  ErrorCause cause() const { return cause_; }
  // The same error tagged with `cause`.
  Error with_cause(ErrorCause cause) &&;
  // The same error tagged with `cause` unless it already has a cause.
  Error or_cause(ErrorCause cause) &&;
  // Bytes that hold damage: a short read or unverified bytes, never a bug
  // nor a step that ran out of memory, whatever bytes it was reading.
  bool is_damage() const {
    return !bug_ && kind_ != ErrorKind::OutOfMemory &&
           (cause_ == ErrorCause::ShortRead || cause_ == ErrorCause::UnverifiedBytes);
  }

  // The segment being read when the error was made, if a load said so.
  const std::optional<SegmentLocation>& segment() const { return segment_; }
  // The same error with `segment` as its segment, unless it already names
  // one: the innermost read knows best.
  Error in_segment(uint64_t segment_id, uint64_t offset) &&;

  // The text shown to the user ("format error: ...").
  std::string to_string() const;
  // Kind name plus contents (`Format("...")`), used in "BUG: " stops.
  std::string debug_string() const;

  // Compares what a user sees (kind, texts, error number, bug flag), not the
  // provenance or the path.
  bool operator==(const Error& other) const;

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  bool bug_ = false;
  int errno_ = 0;
  ErrorCause cause_ = ErrorCause::Unclassified;
  std::optional<SegmentLocation> segment_;
  std::string message_;
  std::string path_;
  std::string collection_;
};

// Symbolic name of an error number ("ENOSPC"), or "errno N" when unknown;
// shown in the debug text of an Io error.
std::string errno_name(int errnum);

}  // namespace zorbet
