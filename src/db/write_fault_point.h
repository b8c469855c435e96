// Points of the write path where a test makes an allocation fail, to show
// that whatever ends a put or a commit leaves each staged frame with its
// waiting vectors. While a ThrowAtForTest lives on a thread, the first time
// that thread reaches its point it throws std::bad_alloc, as an allocation
// there may; the point is spent then. Unused, a point costs one load of a
// thread-local byte.
#pragma once

#include <cstdint>
#include <new>

namespace zorbet::db {

enum class WritePoint : uint8_t {
  None,
  // put: the copies of the vectors that wait for their space.
  PutWaitingCopy,
  // put: a vector of a calibrated space staged with the frame.
  PutStagedVector,
  // put: the file's key map learns the staged frame.
  PutFileMap,
  // commit: the list of the waiting vectors' spaces.
  CommitSpaces,
  // commit: the calibration sample.
  CommitSample,
  // commit: a space registered, before its vectors are staged.
  CommitCalibrated,
  // commit: the first waiting vector staged.
  CommitStaging,
};

namespace detail {
inline thread_local WritePoint g_throw_at = WritePoint::None;
}  // namespace detail

inline void write_fault_point(WritePoint point) {
  if (detail::g_throw_at == point) [[unlikely]] {
    detail::g_throw_at = WritePoint::None;
    throw std::bad_alloc();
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

}  // namespace zorbet::db
