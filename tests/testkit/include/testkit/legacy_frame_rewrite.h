// Stores in the legacy frame form made from stores the engine wrote: the
// frame catalog written again as legacy records, everything else (payloads,
// metadata, text indexes, vectors, collection filters, time index) left as
// the engine wrote it. A store read back both ways must answer alike.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace zorbet::test {

// Rewrites the columnar frame catalog of the store at `path` (which no
// process may have open) as a chain of legacy segments: one test commit per
// segment of the columnar chain, oldest first, holding the same rows, the
// first starting a new chain. Returns how many segments were written.
Result<size_t> rewrite_frames_in_legacy_form(const std::string& path);

}  // namespace zorbet::test
