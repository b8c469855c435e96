/*
 * Builds, labels and renders the error values used across the code. Named constructors fix an
 * ErrorKind and a message. The rvalue-qualified helpers attach a cause, path or segment location
 * afterwards, and most of them only fill a slot that is still empty. to_string gives a sentence
 * prefixed by the kind, while debug_string gives a structured form built with error_kind_name,
 * errno_name and debug_quoted. Errors made by bug carry a flag that makes both renderings drop the
 * kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zorbet {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Format: return "Format";
    case ErrorKind::Serde: return "Serde";
    case ErrorKind::Integrity: return "Integrity";
    case ErrorKind::Signature: return "Signature";
    case ErrorKind::Compression: return "Compression";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::NotCalibrated: return "NotCalibrated";
    case ErrorKind::SchemaMismatch: return "SchemaMismatch";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::Other: return "Other";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a value outside the named enumerators, such as one made by a cast.
  return "Other";
}

const char* error_cause_name(ErrorCause cause) {
  switch (cause) {
    case ErrorCause::Unclassified: return "Unclassified";
    case ErrorCause::ShortRead: return "ShortRead";
    case ErrorCause::UnverifiedBytes: return "UnverifiedBytes";
    case ErrorCause::VerifiedPayload: return "VerifiedPayload";
    case ErrorCause::InvalidStoredId: return "InvalidStoredId";
  }
  return "Unclassified";
}

// The macro maps each listed errno to its symbolic name; any other number comes back as text like
// "errno 99".
std::string errno_name(int e) {
  switch (e) {
#define Z_ERRNO(name) \
  case name: return #name;
    Z_ERRNO(EPERM) Z_ERRNO(ENOENT) Z_ERRNO(EINTR) Z_ERRNO(EIO) Z_ERRNO(EBADF)
    Z_ERRNO(EAGAIN) Z_ERRNO(ENOMEM) Z_ERRNO(EACCES) Z_ERRNO(EEXIST) Z_ERRNO(ENOTDIR)
    Z_ERRNO(EISDIR) Z_ERRNO(EINVAL) Z_ERRNO(EMFILE) Z_ERRNO(ENOTTY) Z_ERRNO(EFBIG)
    Z_ERRNO(ENOSPC) Z_ERRNO(ESPIPE) Z_ERRNO(EROFS) Z_ERRNO(ENAMETOOLONG) Z_ERRNO(ENOSYS)
    Z_ERRNO(EOPNOTSUPP) Z_ERRNO(EDQUOT) Z_ERRNO(EOVERFLOW) Z_ERRNO(ELOOP)
#undef Z_ERRNO
    default: return "errno " + std::to_string(e);
  }
}

Error Error::io(int errnum) {
  // The system's own description ends the text; the symbolic name is in the
  // debug text.
  Error e(ErrorKind::Io, std::strerror(errnum));
  e.errno_ = errnum;
  return e;
}
// The context goes in front as "context: system text", and the errno of the plain overload is
// kept.
Error Error::io(int errnum, std::string_view context) {
  Error e = io(errnum);
  e.message_ = std::string(context) + ": " + e.message_;
  return e;
}
// Carries no errno, so debug_string shows it in the Custom form rather than the Os form.
Error Error::io_message(std::string message) { return Error(ErrorKind::Io, std::move(message)); }
Error Error::format(std::string m) { return Error(ErrorKind::Format, std::move(m)); }
Error Error::serde(std::string m) { return Error(ErrorKind::Serde, std::move(m)); }
Error Error::integrity(std::string m) { return Error(ErrorKind::Integrity, std::move(m)); }
// The message stays empty; neither rendering of this kind reads it.
Error Error::signature() { return Error(ErrorKind::Signature, {}); }
Error Error::compression(std::string m) { return Error(ErrorKind::Compression, std::move(m)); }
Error Error::unsupported(std::string m) { return Error(ErrorKind::Unsupported, std::move(m)); }
Error Error::not_calibrated(std::string space) { return Error(ErrorKind::NotCalibrated, std::move(space)); }
Error Error::schema_mismatch(std::string collection, std::string detail) {
  Error e(ErrorKind::SchemaMismatch, std::move(detail));
  e.collection_ = std::move(collection);
  return e;
}
Error Error::busy(std::string m) { return Error(ErrorKind::Busy, std::move(m)); }
Error Error::other(std::string m) { return Error(ErrorKind::Other, std::move(m)); }
Error Error::out_of_memory(std::string what) { return Error(ErrorKind::OutOfMemory, std::move(what)); }
Error Error::from_record_codec(std::string codec_text) { return serde(std::move(codec_text)); }

// Copies every field, including cause, path and segment, and replaces only the message.
Error Error::with_message(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

Error Error::bug(std::string_view what) {
  Error e(ErrorKind::Other, "BUG: " + std::string(what));
  e.bug_ = true;
  return e;
}

// Embeds the cause's debug text rather than its display text, so the cause's kind and errno
// survive in the new message.
Error Error::bug(std::string_view what, const Error& cause) {
  Error e(ErrorKind::Other, "BUG: " + std::string(what) + ": " + cause.debug_string());
  e.bug_ = true;
  return e;
}

// Unlike or_cause, this replaces any cause already set.
Error Error::with_cause(ErrorCause cause) && {
  cause_ = cause;
  return std::move(*this);
}

// The first cause set wins; later calls cannot override it.
Error Error::or_cause(ErrorCause cause) && {
  if (cause_ == ErrorCause::Unclassified) cause_ = cause;
  return std::move(*this);
}

// The first path wins, and later calls are ignored.
Error Error::at_path(std::string path) && {
  if (path_.empty()) path_ = std::move(path);
  return std::move(*this);
}

Error Error::in_segment(uint64_t segment_id, uint64_t offset) && {
  if (!segment_) segment_ = SegmentLocation{segment_id, offset};
  return std::move(*this);
}

// Cause, path and segment are not compared, so errors that differ only in those labels are equal.
bool Error::operator==(const Error& other) const {
  return kind_ == other.kind_ && bug_ == other.bug_ && errno_ == other.errno_ && message_ == other.message_ &&
         collection_ == other.collection_;
}

std::string Error::to_string() const {
  // Bug messages already begin with "BUG:", so no kind prefix is added.
  if (bug_) return message_;
  switch (kind_) {
    case ErrorKind::Io: return "io error: " + message_;
    case ErrorKind::Format: return "format error: " + message_;
    case ErrorKind::Serde: return "serialization error: " + message_;
    case ErrorKind::Integrity: return "integrity check failed: " + message_;
    case ErrorKind::Signature: return "signature verification failed";
    case ErrorKind::Compression: return "compression error: " + message_;
    case ErrorKind::Unsupported: return "unsupported operation: " + message_;
    case ErrorKind::NotCalibrated:
      return "vector space '" + message_ +
             "' is not calibrated yet \xE2\x80\x94 commit a batch containing vectors first";
    case ErrorKind::SchemaMismatch:
      return "schema mismatch for collection '" + collection_ + "': " + message_;
    case ErrorKind::Busy: return "resource busy: " + message_;
    case ErrorKind::Other: return "other: " + message_;
    case ErrorKind::OutOfMemory: return "out of memory: " + message_;
  }
  return message_;
}

std::string Error::debug_string() const {
  if (bug_) return "Bug(" + debug_quoted(message_) + ")";
  switch (kind_) {
    case ErrorKind::Io:
      // An errno of zero means the error was built from text alone. With an errno, strerror is
      // read again, so context added by the two-argument io does not appear in this form.
      if (errno_ != 0) {
        return "Io(Os { code: " + std::to_string(errno_) + ", kind: " + errno_name(errno_) +
               ", message: " + debug_quoted(std::strerror(errno_)) + " })";
      }
      return "Io(Custom { message: " + debug_quoted(message_) + " })";
    case ErrorKind::Signature: return "Signature";
    case ErrorKind::NotCalibrated: return "NotCalibrated { space: " + debug_quoted(message_) + " }";
    case ErrorKind::SchemaMismatch:
      return "SchemaMismatch { collection: " + debug_quoted(collection_) + ", detail: " + debug_quoted(message_) + " }";
    default: return std::string(error_kind_name(kind_)) + "(" + debug_quoted(message_) + ")";
  }
}

}  // namespace zorbet
