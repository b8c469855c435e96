// What a power cut could leave of one file, for power-loss tests.
//
// Model. A disk keeps a file's bytes as of its last fsync (its durable
// image); the writes and truncations made since may each reach the disk or
// not, in any combination, and a write may land only in part, one 512-byte
// sector at a time. The file's name is durable once a fsync of its directory
// followed its creation.
//
// PowerCut is that picture taken from a live FaultLayer (fault_layer.h),
// which already keeps, per file, the content at the last fsync and every
// write and truncation since, through the system-call table. `capture`
// copies them for one path at a chosen moment (the "cut"); `images` then
// builds the disk images worth reopening: the durable image alone, all
// pending changes, every prefix of them, all but one, seeded random subsets,
// and writes torn at sector boundaries (with the changes after them absent
// or whole). Identical images are listed once.
//
// Plain values; no locking. The layer is only read, at capture time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/fault_layer.h"

namespace zorbet::test {

// One disk image a power cut could leave; `bytes` is none when the file's
// name itself would be lost.
struct CutImage {
  std::string label;  // how it was built, for failure messages
  std::optional<Bytes> bytes;
};

struct CutImageOptions {
  uint64_t seed = 1;
  // Subsets of whole changes, each change kept with even odds.
  int random_subsets = 8;
  // Subsets of sectors across all pending writes, each kept with even odds.
  int random_sector_subsets = 4;
  size_t sector = 512;
};

struct PowerCut {
  Bytes durable;                        // the file at its last fsync
  std::vector<UnsyncedChange> pending;  // its changes since, oldest first
  bool name_pending = false;            // its creation is not yet durable

  // The picture of the file at `path` as the layer knows it now. A file the
  // layer never saw change is durable as it stands.
  static PowerCut capture(const FaultLayer& layer, const std::string& path);

  // The images worth reopening (see the model above); the first is always
  // the durable image alone ("none"), the second, when anything is pending,
  // every change ("all").
  std::vector<CutImage> images(const CutImageOptions& options = {}) const;

  // The durable image with the changes `keep[i]` selects applied in order.
  Bytes apply(const std::vector<bool>& keep) const;
};

// `bytes` after one change: a write lands at its offset (the file grows,
// with zeros in any gap); a truncation sets the length.
void apply_change(Bytes& bytes, const UnsyncedChange& change);

}  // namespace zorbet::test
