/*
 * Builds the crash images a test replays after a simulated power cut. PowerCut::capture takes one
 * file's synced bytes and its unsynced changes from a FaultLayer, and images() then derives
 * candidate disk states from them. The states are no changes, all changes, each prefix, all but
 * one, random subsets, writes torn into sector-aligned pieces, and random sets of sectors.
 * ImageSet keeps only the first label of each distinct image. A pending rename or create of the
 * path adds a "name lost" image with no bytes.
 */
#include "support/power_cut.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string_view>
#include <unordered_map>

#include "support/store_fixture.h"

namespace zorbet::test {

namespace {

// A part of one change that reaches the disk on its own: a sector-aligned
// slice of a write, or a whole truncation.
struct Piece {
  size_t change = 0;
  size_t begin = 0;  // within the change's bytes
  size_t end = 0;
};

// Splits each write where its file offset crosses a sector boundary. With sector 512, offset 500
// and 30 bytes, the pieces are [0,12) and [12,30). A truncation or an empty write is one piece.
// Pieces come out grouped by change in change order, which images() relies on.
std::vector<Piece> pieces_of(const std::vector<UnsyncedChange>& changes, size_t sector) {
  std::vector<Piece> out;
  for (size_t i = 0; i < changes.size(); ++i) {
    const UnsyncedChange& c = changes[i];
    if (c.kind == UnsyncedChange::Kind::Truncate || c.bytes.empty()) {
      out.push_back(Piece{i, 0, c.bytes.size()});
      continue;
    }
    size_t at = 0;
    while (at < c.bytes.size()) {
      const uint64_t file_at = c.offset + at;
      const size_t to_boundary = static_cast<size_t>(sector - file_at % sector);
      const size_t end = std::min(c.bytes.size(), at + to_boundary);
      out.push_back(Piece{i, at, end});
      at = end;
    }
  }
  return out;
}

// A truncation lands whole whatever the piece. A write lands only the piece's slice, at the
// slice's own file offset.
void apply_piece(Bytes& bytes, const UnsyncedChange& change, const Piece& piece) {
  if (change.kind == UnsyncedChange::Kind::Truncate) {
    bytes.resize(static_cast<size_t>(change.offset));
    return;
  }
  UnsyncedChange part;
  part.kind = UnsyncedChange::Kind::Write;
  part.offset = change.offset + piece.begin;
  part.bytes.assign(change.bytes.begin() + static_cast<ptrdiff_t>(piece.begin),
                    change.bytes.begin() + static_cast<ptrdiff_t>(piece.end));
  apply_change(bytes, part);
}

// Collects images, each distinct one once.
class ImageSet {
 public:
  // Byte images are first matched by hash, then compared byte by byte, so a hash collision never
  // merges different images. An image without bytes is never deduplicated.
  void add(std::string label, std::optional<Bytes> bytes) {
    if (bytes) {
      const size_t h =
          std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      for (size_t index : by_hash_[h]) {
        if (out_[index].bytes == bytes) return;
      }
      by_hash_[h].push_back(out_.size());
    }
    out_.push_back(CutImage{std::move(label), std::move(bytes)});
  }
  std::vector<CutImage> take() { return std::move(out_); }

 private:
  std::vector<CutImage> out_;
  std::unordered_map<size_t, std::vector<size_t>> by_hash_;
};

}  // namespace

// A truncation resizes to its offset. A write past the end fills the gap with zeros.
void apply_change(Bytes& bytes, const UnsyncedChange& change) {
  if (change.kind == UnsyncedChange::Kind::Truncate) {
    bytes.resize(static_cast<size_t>(change.offset));
    return;
  }
  const size_t end = static_cast<size_t>(change.offset) + change.bytes.size();
  if (bytes.size() < end) bytes.resize(end, 0);
  std::copy(change.bytes.begin(), change.bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(change.offset));
}

// The durable base is the layer's synced content when it has any, otherwise the file as read now.
// An unlink never sets name_pending; other name changes set it when they rename to the path or
// name the path.
PowerCut PowerCut::capture(const FaultLayer& layer, const std::string& path) {
  PowerCut cut;
  const FileId file = file_id(path);
  std::optional<Bytes> synced = layer.synced_content(file);
  cut.durable = synced ? std::move(*synced) : read_file(path);
  for (UnsyncedChange& c : layer.unsynced_changes()) {
    if (c.file == file) cut.pending.push_back(std::move(c));
  }
  for (const UnsyncedName& n : layer.unsynced_names()) {
    const bool names_it = n.kind == UnsyncedName::Kind::Rename ? n.to == path : n.path == path;
    if (names_it && n.kind != UnsyncedName::Kind::Unlink) cut.name_pending = true;
  }
  return cut;
}

// Changes are applied in order. Entries past the end of keep count as dropped.
Bytes PowerCut::apply(const std::vector<bool>& keep) const {
  Bytes out = durable;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i < keep.size() && keep[i]) apply_change(out, pending[i]);
  }
  return out;
}

std::vector<CutImage> PowerCut::images(const CutImageOptions& options) const {
  ImageSet set;
  const size_t n = pending.size();
  set.add("none", durable);
  if (n > 0) set.add("all", apply(std::vector<bool>(n, true)));
  // k runs from 1 to n-1 because k = 0 and k = n are the "none" and "all" images already added.
  for (size_t k = 1; k < n; ++k) {
    std::vector<bool> keep(n, false);
    std::fill(keep.begin(), keep.begin() + static_cast<ptrdiff_t>(k), true);
    set.add("first " + std::to_string(k) + " of " + std::to_string(n) + " changes", apply(keep));
  }
  // Every change but one: a write the disk dropped while later ones landed.
  for (size_t i = 0; i < n && n > 1; ++i) {
    std::vector<bool> keep(n, true);
    keep[i] = false;
    set.add("all but change " + std::to_string(i), apply(keep));
  }
  std::mt19937_64 rng(options.seed);
  // The random subsets share rng with the random sector subsets below, so the sector images also
  // depend on random_subsets.
  for (int r = 0; r < options.random_subsets && n > 1; ++r) {
    std::vector<bool> keep(n);
    for (size_t i = 0; i < n; ++i) keep[i] = (rng() & 1) != 0;
    set.add("random subset " + std::to_string(r) + " (seed " + std::to_string(options.seed) + ")", apply(keep));
  }

  const std::vector<Piece> pieces = pieces_of(pending, options.sector);
  // Each write torn: the changes before it whole, then some of its sectors.
  size_t first_piece = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t last_piece = first_piece;
    while (last_piece < pieces.size() && pieces[last_piece].change == i) ++last_piece;
    const size_t count = last_piece - first_piece;
    // Only a write spanning two or more sectors can tear. With count 3, "first sector" keeps piece
    // 0, "all but the last" keeps 0 and 1, "even sectors" keeps 0 and 2, and "last sector" keeps
    // 2.
    if (count >= 2) {
      // The changes before i are applied whole.
      const Bytes before = apply(std::vector<bool>(i, true));
      struct Tear {
        const char* name;
        std::function<bool(size_t)> keeps;  // by index among the write's sectors
      };
      const Tear tears[] = {
          {"first sector", [](size_t j) { return j == 0; }},
          {"all but the last sector", [count](size_t j) { return j + 1 < count; }},
          {"even sectors", [](size_t j) { return j % 2 == 0; }},
          {"last sector", [count](size_t j) { return j + 1 == count; }},
      };
      for (const Tear& tear : tears) {
        Bytes image = before;
        for (size_t j = 0; j < count; ++j) {
          if (tear.keeps(j)) apply_piece(image, pending[i], pieces[first_piece + j]);
        }
        set.add("change " + std::to_string(i) + " torn: " + tear.name, image);
        // The same tear with every later change landed too.
        for (size_t later = i + 1; later < n; ++later) apply_change(image, pending[later]);
        set.add("change " + std::to_string(i) + " torn: " + tear.name + ", later changes whole", std::move(image));
      }
    }
    first_piece = last_piece;
  }
  // Each sector piece of any change is kept with even odds, on top of the durable bytes.
  for (int r = 0; r < options.random_sector_subsets && !pieces.empty(); ++r) {
    Bytes image = durable;
    for (const Piece& p : pieces) {
      if ((rng() & 1) != 0) apply_piece(image, pending[p.change], p);
    }
    set.add("random sectors " + std::to_string(r) + " (seed " + std::to_string(options.seed) + ")", std::move(image));
  }
  // The image has no bytes because the file's name itself did not survive.
  if (name_pending) set.add("name lost", std::nullopt);
  return set.take();
}

}  // namespace zorbet::test
