// Points of the write path where a test makes an allocation fail, to show
// that whatever ends a put or a commit leaves each staged frame with its
// vectors and each key with one live record. While a ThrowAtForTest lives on
// a thread, the first time that thread reaches its point it throws
// std::bad_alloc, as an allocation there may; the point is spent then.
// Unused, a point costs one compare of a thread-local byte, and the throw
// sits in a cold function of its own, out of the caller's code.
#pragma once

#include <cstdint>
#include <new>

namespace zorbet {

enum class WritePoint : uint8_t {
  None,
  // put: the copies of the vectors that wait for their space.
  PutWaitingCopy,
  // put: a vector of a calibrated space staged with the frame.
  PutStagedVector,
  // put: the file's key map learns the staged frame.
  PutFileMap,
  // put_frame: the frame's row and payload staged, before an early flush.
  FrameStaged,
  // The flush of staged payloads: both segments written, the first of
  // them registered.
  PayloadFlushInstall,
  // put_vector: the vector's row staged, before its chunk is encoded.
  VectorRowStaged,
  // The commit's write of a vector batch: its segment written, before it
  // is registered.
  VectorBatchWritten,
  // commit: the list of the waiting vectors' spaces.
  CommitSpaces,
  // commit: the calibration sample.
  CommitSample,
  // commit: a space registered, before its vectors are staged.
  CommitCalibrated,
  // commit: the first waiting vector staged.
  CommitStaging,
  // commit: room in the key entries for the ids of the vectors it stages,
  // before the first is staged.
  CommitKeyEntries,
};

namespace detail {
inline thread_local WritePoint g_throw_at = WritePoint::None;

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_at_write_point() {
  g_throw_at = WritePoint::None;
  throw std::bad_alloc();
}
}  // namespace detail

inline void write_fault_point(WritePoint point) {
  if (detail::g_throw_at == point) [[unlikely]] {
    detail::throw_at_write_point();
  }
}

class ThrowAtForTest {
 public:
  explicit ThrowAtForTest(WritePoint point) : previous_(detail::g_throw_at) { detail::g_throw_at = point; }
  ~ThrowAtForTest() { detail::g_throw_at = previous_; }
  ThrowAtForTest(const ThrowAtForTest&) = delete;
  ThrowAtForTest& operator=(const ThrowAtForTest&) = delete;

 private:
  WritePoint previous_;
};

}  // namespace zorbet
