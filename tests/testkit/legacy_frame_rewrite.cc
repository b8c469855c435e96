/*
 * Rebuilds a store's frame catalog in legacy record form by replaying its columnar frame chain as
 * test commits. columnar_frame_segments walks the chain from the footer's frame root back through
 * each previous root, then reverses it. rewrite_frames_in_legacy_form then hands each non-empty
 * row set to append_test_commit, which reads the header afresh each time, so every commit lands on
 * the one before it.
 */
#include "testkit/legacy_frame_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "file/catalog/catalog_io.h"
#include "file/store/toc_io.h"
#include "format/frame_catalog_segment.h"
#include "testkit/test_commit.h"

namespace zorbet::test {
namespace {

// The rows of each segment of the frame chain, oldest first.
Result<std::vector<std::vector<FrameDesc>>> columnar_frame_segments(int fd) {
  ZORBET_ASSIGN_OR_RETURN(const FileHeader header, read_header(fd));
  ZORBET_ASSIGN_OR_RETURN(const TocFooter footer, read_toc_footer_at(fd, header.footer_offset));
  std::optional<SegmentRef> ref = footer.body.catalog_root(CatalogTableKind::Frame);
  std::vector<std::vector<FrameDesc>> segments;
  while (ref) {
    ZORBET_ASSIGN_OR_RETURN(const Bytes payload, read_catalog_payload(fd, *ref, SegmentType::FrameCatalog));
    // One non-columnar segment anywhere in the chain stops the walk with an error before anything
    // is written.
    if (!is_frame_catalog_v2(payload)) return Error::other("legacy rewrite: the frame catalog is not columnar");
    ZORBET_ASSIGN_OR_RETURN(DecodedFrameCatalog decoded, decode_frame_catalog(payload));
    segments.push_back(std::move(decoded.rows));
    ref = decoded.previous_root;
  }
  std::reverse(segments.begin(), segments.end());
  return segments;
}

}  // namespace

Result<size_t> rewrite_frames_in_legacy_form(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::io(errno);
  auto rewrite = [fd]() -> Result<size_t> {
    ZORBET_ASSIGN_OR_RETURN(const std::vector<std::vector<FrameDesc>> segments, columnar_frame_segments(fd));
    size_t written = 0;
    for (const std::vector<FrameDesc>& rows : segments) {
      // A segment of no rows adds nothing to the fold.
      if (rows.empty()) continue;
      CommitPlan plan;
      plan.frames = rows;
      plan.legacy_frames = true;
      // Only the first commit written cuts the link to the columnar chain; each later one links to
      // the legacy segment just before it.
      plan.frames_start_chain = written == 0;
      plan.sync = false;
      ZORBET_TRY(append_test_commit(fd, plan));
      ++written;
    }
    return written;
  };
  // Running the work in a lambda lets every early return from the macros still reach the close
  // below.
  Result<size_t> out = rewrite();
  ::close(fd);
  return out;
}

}  // namespace zorbet::test
