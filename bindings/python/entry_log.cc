#include "entry_log.h"

#include <algorithm>
#include <new>

namespace zorbet::py {

namespace {

struct Block {
  char* data = nullptr;
  size_t capacity = 0;
};

// The stock of buffers logs let go of: at most a few, none larger than a
// few records need, so what it keeps back stays small.
constexpr size_t kStockBlocks = 4;
constexpr size_t kStockMaxBytes = size_t{64} << 10;
constexpr size_t kMinBlock = 256;
Block stock[kStockBlocks];
size_t stocked = 0;

// The smallest stocked buffer of at least `n` bytes, or a new one.
Block take_block(size_t n) {
  size_t best = kStockBlocks;
  for (size_t i = 0; i < stocked; ++i) {
    if (stock[i].capacity >= n && (best == kStockBlocks || stock[i].capacity < stock[best].capacity)) best = i;
  }
  if (best != kStockBlocks) {
    Block found = stock[best];
    stock[best] = stock[--stocked];
    return found;
  }
  size_t capacity = std::max(n, kMinBlock);
  return Block{static_cast<char*>(::operator new(capacity)), capacity};
}

// Keeps `block` when the stock has room, or in place of a smaller one.
void give_block(Block block) {
  if (block.data == nullptr) return;
  if (block.capacity <= kStockMaxBytes) {
    if (stocked < kStockBlocks) {
      stock[stocked++] = block;
      return;
    }
    Block* smallest = std::min_element(stock, stock + kStockBlocks,
                                       [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
    if (smallest->capacity < block.capacity) std::swap(*smallest, block);
  }
  ::operator delete(block.data);
}

}  // namespace

EntryLog::~EntryLog() { give_block(Block{data_, capacity_}); }

char* EntryLog::reserve(size_t n) {
  if (capacity_ - size_ < n) {
    Block grown = take_block(std::max(size_ + n, capacity_ * 2));
    if (size_ > 0) std::memcpy(grown.data, data_, size_);
    give_block(Block{data_, capacity_});
    data_ = grown.data;
    capacity_ = grown.capacity;
  }
  return data_ + size_;
}

}  // namespace zorbet::py
