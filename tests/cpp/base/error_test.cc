/*
 * Pins down the error type's behaviour: each kind's display text and numeric index, and how an
 * errno-based Io error ends with the system's description. It covers how path, cause and segment
 * provenance attach once and are neither shown nor compared, and how the debug text and bug errors
 * render. Errors are built by named constructors and refined by chained calls such as at_path,
 * with_cause, in_segment and with_message. The Status and Result macros that carry errors out of a
 * function are checked last.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/result.h"

namespace zorbet {
namespace {

TEST(ErrorDisplay, EachKindHasItsText) {
  struct Case {
    Error error;
    ErrorKind kind;
    int index;
    const char* text;
  };
  // The index column pins the enum's order: Io must stay at 0 and OutOfMemory at 11, with the
  // other kinds between them as listed.
  const Case cases[] = {
      {Error::io_message("failed to fill whole buffer"), ErrorKind::Io, 0, "io error: failed to fill whole buffer"},
      {Error::format("segment magic mismatch"), ErrorKind::Format, 1, "format error: segment magic mismatch"},
      {Error::serde("bad tag"), ErrorKind::Serde, 2, "serialization error: bad tag"},
      {Error::integrity("segment id mismatch"), ErrorKind::Integrity, 3, "integrity check failed: segment id mismatch"},
      {Error::signature(), ErrorKind::Signature, 4, "signature verification failed"},
      {Error::compression("x"), ErrorKind::Compression, 5, "compression error: x"},
      {Error::unsupported("file opened read-only"), ErrorKind::Unsupported, 6,
       "unsupported operation: file opened read-only"},
      {Error::not_calibrated("docs"), ErrorKind::NotCalibrated, 7,
       "vector space 'docs' is not calibrated yet \xE2\x80\x94 commit a batch containing vectors first"},
      {Error::schema_mismatch("notes", "unknown field 'x'"), ErrorKind::SchemaMismatch, 8,
       "schema mismatch for collection 'notes': unknown field 'x'"},
      {Error::busy("writer slot lock contended past max attempts"), ErrorKind::Busy, 9,
       "resource busy: writer slot lock contended past max attempts"},
      {Error::other("timestamp overflow"), ErrorKind::Other, 10, "other: timestamp overflow"},
      {Error::out_of_memory("zstd encode"), ErrorKind::OutOfMemory, 11, "out of memory: zstd encode"},
  };
  // None of these constructors yields a bug, whatever its kind.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.index);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_FALSE(c.error.is_bug());
  }
}

// An Io error built from an errno keeps the number and shows it through the C library's own text.
TEST(ErrorDisplay, IoKeepsErrnoAndEndsWithSystemDescription) {
  Error e = Error::io(ENOSPC);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.io_errno(), ENOSPC);
  const std::string text = e.to_string();
  const std::string description = std::strerror(ENOSPC);
  // rfind starting at position 0 can only match there, so this is a prefix test.
  EXPECT_EQ(text.rfind("io error: ", 0), 0u);
  // The description comes from strerror at run time, because its wording is the C library's. Only
  // its place at the end of the text is fixed.
  ASSERT_GE(text.size(), description.size());
  EXPECT_EQ(text.substr(text.size() - description.size()), description);
  // With what was being done in front, it still ends so.
  const std::string with_context = Error::io(ENOSPC, "sync").to_string();
  EXPECT_EQ(with_context, "io error: sync: " + description);
  // The symbolic name stays in the debug text.
  EXPECT_NE(e.debug_string().find("ENOSPC"), std::string::npos);
}

TEST(ErrorPath, TheFirstPathStaysAndIsNeitherShownNorCompared) {
  const Error plain = Error::io(EEXIST);
  EXPECT_TRUE(plain.path().empty());
  // at_path is called on a copy so that plain keeps no path for the comparisons below.
  const Error named = Error(plain).at_path("/data/s.zbs");
  EXPECT_EQ(named.path(), "/data/s.zbs");
  EXPECT_EQ(named.io_errno(), EEXIST);
  // The call that failed on the path names it; callers above do not rename it.
  EXPECT_EQ(Error(named).at_path("/data/other.zbs").path(), "/data/s.zbs");
  // A new message keeps it.
  EXPECT_EQ(named.with_message("create: File exists").path(), "/data/s.zbs");
  // Equality ignores the path, so the named error still equals the plain one.
  EXPECT_EQ(named, plain);
  EXPECT_EQ(named.to_string(), plain.to_string());
}

TEST(ErrorProvenance, CauseAndSegmentTravelButAreNotCompared) {
  Error plain = Error::integrity("segment payload checksum mismatch");
  EXPECT_EQ(plain.cause(), ErrorCause::Unclassified);
  EXPECT_FALSE(plain.segment());
  EXPECT_FALSE(plain.is_damage());

  // Chaining on a copy leaves plain untagged, which lets the checks below compare the two.
  Error tagged = Error(plain).with_cause(ErrorCause::UnverifiedBytes).in_segment(7, 4242);
  EXPECT_EQ(tagged.cause(), ErrorCause::UnverifiedBytes);
  ASSERT_TRUE(tagged.segment());
  // The location holds the two values given to in_segment, 7 and 4242, in that order.
  EXPECT_EQ(*tagged.segment(), (SegmentLocation{7, 4242}));
  EXPECT_TRUE(tagged.is_damage());
  // The innermost read names the segment; outer layers do not rename it.
  EXPECT_EQ(*Error(tagged).in_segment(9, 9000).segment(), (SegmentLocation{7, 4242}));
  // or_cause keeps a cause already set; with_cause replaces it.
  EXPECT_EQ(Error(tagged).or_cause(ErrorCause::VerifiedPayload).cause(), ErrorCause::UnverifiedBytes);
  EXPECT_EQ(Error(tagged).with_cause(ErrorCause::VerifiedPayload).cause(), ErrorCause::VerifiedPayload);
  // Provenance is neither shown nor compared.
  EXPECT_EQ(tagged, plain);
  EXPECT_EQ(tagged.to_string(), plain.to_string());

  struct Damage {
    ErrorCause cause;
    bool damage;
  };
  // For a format error only ShortRead and UnverifiedBytes count as damage; every other cause
  // listed here, Unclassified included, does not.
  for (const Damage d : {Damage{ErrorCause::Unclassified, false}, Damage{ErrorCause::ShortRead, true},
                         Damage{ErrorCause::UnverifiedBytes, true}, Damage{ErrorCause::VerifiedPayload, false},
                         Damage{ErrorCause::InvalidStoredId, false}}) {
    // The cause's name is printed on failure so the failing row can be told apart.
    EXPECT_EQ(Error::format("x").with_cause(d.cause).is_damage(), d.damage) << error_cause_name(d.cause);
  }
  // An internal stop is never damage, whatever it was tagged, nor a step that
  // ran out of memory while it read the bytes: recovery must not take a
  // good footer for a damaged one because a decoder had no memory.
  EXPECT_FALSE(Error::bug("x").with_cause(ErrorCause::UnverifiedBytes).is_damage());
  for (const ErrorCause cause : {ErrorCause::ShortRead, ErrorCause::UnverifiedBytes}) {
    EXPECT_FALSE(Error::out_of_memory("zstd decode").with_cause(cause).is_damage()) << error_cause_name(cause);
  }
}

TEST(ErrorDebug, KindNameAndQuotedContents) {
  // Once the C++ escapes are undone, the expected text shows the message quoted, with its inner
  // quotes and its newline escaped by backslashes.
  EXPECT_EQ(Error::format("a \"b\"\n").debug_string(), "Format(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(Error::signature().debug_string(), "Signature");
  EXPECT_EQ(Error::out_of_memory("stemmer").debug_string(), "OutOfMemory(\"stemmer\")");
  EXPECT_EQ(Error::not_calibrated("s").debug_string(), "NotCalibrated { space: \"s\" }");
  EXPECT_EQ(Error::schema_mismatch("c", "d").debug_string(), "SchemaMismatch { collection: \"c\", detail: \"d\" }");
  EXPECT_EQ(Error::io_message("failed to write whole buffer").debug_string(),
            "Io(Custom { message: \"failed to write whole buffer\" })");
  // The errno appears as a number after "code: "; only that fragment is checked.
  EXPECT_NE(Error::io(EIO).debug_string().find("code: " + std::to_string(EIO)), std::string::npos);
}

TEST(ErrorBug, IsFlaggedAndCarriesCauseDebugText) {
  Error cause = Error::integrity("segment id mismatch");
  // The cause is passed as a second argument and appears in the text in its debug form, not its
  // display form.
  Error bug = Error::bug("registry row vanished", cause);
  EXPECT_TRUE(bug.is_bug());
  EXPECT_EQ(bug.to_string(), "BUG: registry row vanished: Integrity(\"segment id mismatch\")");
  EXPECT_FALSE(cause.is_bug());
}

// Helper: ZORBET_CHECK returns a bug Status from the function when the condition is false. The
// test below shows its message as the given text after "BUG: ".
Status check_positive(int v) {
  ZORBET_CHECK(v > 0, "value must be positive");
  return ok_status();
}

// Helper: ZORBET_ASSIGN_OR_RETURN unwraps the value into v or returns the error from twice
// unchanged, so 21 becomes 42 and a format error passes straight through.
Result<int> twice(Result<int> in) {
  ZORBET_ASSIGN_OR_RETURN(int v, std::move(in));
  return v * 2;
}

TEST(ResultMacros, PropagateErrorsAndValues) {
  EXPECT_TRUE(check_positive(1).ok());
  Status s = check_positive(0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_bug());
  EXPECT_EQ(s.error().message(), "BUG: value must be positive");

  EXPECT_EQ(*twice(21), 42);
  // An Error converts to Result<int> where a Result is expected, so the failing input is built
  // straight from Error::format.
  Result<int> r = twice(Error::format("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "format error: x");
}

// from_record_codec gives a codec failure the Serde kind and keeps its text verbatim as the
// message.
TEST(ErrorConstructors, FixedTexts) {
  struct Case {
    Error e;
    ErrorKind kind;
    const char* msg;
  };
  const Case cases[] = {
      {Error::from_record_codec("unexpected end"), ErrorKind::Serde, "unexpected end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind) << c.msg;
    EXPECT_EQ(c.e.message(), c.msg);
  }
}

// with_message swaps only the message. Kind, errno, bug flag and collection carry over for each
// sample, a bug and a schema mismatch included.
TEST(ErrorWithMessage, KeepsEverythingButTheMessage) {
  const Error cases[] = {Error::io(ENOSPC), Error::format("f"), Error::unsupported("u"),
                         Error::schema_mismatch("coll", "detail"), Error::bug("inner")};
  for (const Error& e : cases) {
    Error re = e.with_message("ctx: " + e.to_string());
    EXPECT_EQ(re.kind(), e.kind());
    // io_errno is compared for every kind, so errors that are not Io must also keep whatever value
    // they report.
    EXPECT_EQ(re.io_errno(), e.io_errno());
    EXPECT_EQ(re.is_bug(), e.is_bug());
    EXPECT_EQ(re.collection(), e.collection());
    EXPECT_EQ(re.message(), "ctx: " + e.to_string());
  }
}

}  // namespace
}  // namespace zorbet
