// Test stores for the open-time loads: a temporary file that segments are
// appended to (no file header is needed, segments are read by offset), with
// helpers that encode catalog chains, frame catalogs, collection filters and
// time indexes, and a capture of what a call prints to standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "file/catalog/catalog_table.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"
#include "format/catalog_segment.h"
#include "format/frame_catalog_segment.h"
#include "format/segment_ref.h"

namespace zorbet::test {

class LoadStore {
 public:
  LoadStore() {
    char tmpl[] = "/tmp/zorbet-load-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_GE(fd_, 0);
  }
  ~LoadStore() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  LoadStore(const LoadStore&) = delete;
  LoadStore& operator=(const LoadStore&) = delete;

  int fd() const { return fd_; }

  // Appends one plain segment with the next segment id.
  SegmentRef put(SegmentType type, ByteSpan payload, uint32_t item_count = 0) {
    auto r = write_segment_bytes(fd_, next_id_++, type, item_count, payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? r.value() : SegmentRef{};
  }

  // One catalog segment of `kind` holding `rows` (in the order given),
  // linked to `previous`.
  template <class Row>
  SegmentRef put_catalog(CatalogTableKind kind, const std::vector<Row>& rows,
                         const std::optional<SegmentRef>& previous = std::nullopt) {
    auto payload = CatalogSegment::encode<Row>(previous, kind, std::span<const Row>(rows));
    EXPECT_TRUE(payload.ok());
    // Kinds without segments of their own are written as Extension.
    return put(catalog_segment_type(kind).value_or(SegmentType::Extension), payload.value(),
               static_cast<uint32_t>(rows.size()));
  }

  // A chain of catalog segments, oldest first; returns the root (newest).
  template <class Row>
  std::optional<SegmentRef> put_chain(CatalogTableKind kind, const std::vector<std::vector<Row>>& segments) {
    std::optional<SegmentRef> root;
    for (const auto& rows : segments) root = put_catalog<Row>(kind, rows, root);
    return root;
  }

  // One "ZBF2" frame catalog segment.
  SegmentRef put_frames_v2(const std::vector<FrameDesc>& rows,
                           const std::optional<SegmentRef>& previous = std::nullopt) {
    auto payload = encode_frame_catalog_v2(previous, rows);
    EXPECT_TRUE(payload.ok());
    return put(SegmentType::FrameCatalog, payload.value(), static_cast<uint32_t>(rows.size()));
  }

  // One legacy frame segment whose records carry the given bodies as they
  // are (`record_kind` in every record head).
  SegmentRef put_legacy_bodies(const std::vector<Bytes>& bodies,
                               const std::optional<SegmentRef>& previous = std::nullopt,
                               CatalogTableKind record_kind = CatalogTableKind::Frame) {
    Bytes payload = encode_catalog_segment_head(CatalogTableKind::Frame, static_cast<uint32_t>(bodies.size()));
    for (const Bytes& body : bodies) EXPECT_TRUE(append_catalog_record(payload, record_kind, body).ok());
    EXPECT_TRUE(append_catalog_previous_root(payload, previous).ok());
    return put(SegmentType::FrameCatalog, payload, static_cast<uint32_t>(bodies.size()));
  }

  // One legacy frame segment of whole FrameDesc records.
  SegmentRef put_legacy_frames(const std::vector<FrameDesc>& rows,
                               const std::optional<SegmentRef>& previous = std::nullopt) {
    std::vector<Bytes> bodies;
    for (const FrameDesc& row : rows) bodies.push_back(rc::encode(row));
    return put_legacy_bodies(bodies, previous);
  }

 private:
  int fd_ = -1;
  std::string path_;
  uint64_t next_id_ = 1;
};

// Sets or clears ZORBET_OPEN_PROFILE for one scope.
class ProfileSwitch {
 public:
  explicit ProfileSwitch(bool on) {
    const char* old = std::getenv("ZORBET_OPEN_PROFILE");
    if (old) saved_ = old;
    if (on)
      ::setenv("ZORBET_OPEN_PROFILE", "", 1);
    else
      ::unsetenv("ZORBET_OPEN_PROFILE");
  }
  ~ProfileSwitch() {
    if (saved_)
      ::setenv("ZORBET_OPEN_PROFILE", saved_->c_str(), 1);
    else
      ::unsetenv("ZORBET_OPEN_PROFILE");
  }

 private:
  std::optional<std::string> saved_;
};

// Everything `fn` writes to standard error, which is redirected to a
// temporary file for the call.
inline std::string capture_stderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  char tmpl[] = "/tmp/zorbet-stderr-XXXXXX";
  int tmp = ::mkstemp(tmpl);
  ::unlink(tmpl);
  int saved = ::dup(2);
  ::dup2(tmp, 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  ::lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  return out;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace zorbet::test
