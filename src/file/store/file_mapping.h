// A read-only shared memory map of a whole store file. Shared by reference:
// the engine and every file snapshot built from it hold one, and the map is
// released with the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace zorbet {

class FileMapping {
 public:
  FileMapping(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  ByteSpan bytes() const { return ByteSpan(data_, len_); }
  size_t size() const { return len_; }

 private:
  const uint8_t* data_;
  size_t len_;
};

// Maps the file at its current length; an empty file gives no mapping
// (nullptr). A length beyond a signed 64-bit value is Io; no address space
// for the mapping is OutOfMemory.
Result<std::shared_ptr<const FileMapping>> mmap_readonly(int fd);

}  // namespace zorbet
