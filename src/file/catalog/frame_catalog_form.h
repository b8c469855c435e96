// Which stored form a snapshot's frames were loaded from. Frame staging and
// the commit need it: the columnar form is extended by the next commit's
// segment, while a legacy record chain keeps its rows on disk (reached
// through the frame locators) and cannot be chained to a columnar segment.
// A plain value.
#pragma once

#include <cstdint>

namespace zorbet {

enum class FrameCatalogForm : uint8_t {
  None,      // no frame root: a store whose commits never wrote a frame
  Columnar,  // the "ZBF2" chain this system writes
  Legacy,    // the record chain of earlier writers
};

}  // namespace zorbet
