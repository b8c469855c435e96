#include "file/store/file_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

#include "base/sys_io.h"

namespace zorbet {

FileMapping::~FileMapping() {
  if (data_ != nullptr && len_ > 0) munmap(const_cast<uint8_t*>(data_), len_);
}

Result<std::shared_ptr<const FileMapping>> mmap_readonly(int fd) {
  ZORBET_ASSIGN_OR_RETURN(uint64_t len, sys::file_size(fd));
  if (len == 0) return std::shared_ptr<const FileMapping>();
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      len > std::numeric_limits<size_t>::max()) {
    return Error::io_message("memory map length overflows isize");
  }
  void* p = mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    // No address space left for it (a limit on the process's memory): out of
    // memory, as any allocation that fails.
    if (errno == ENOMEM) return Error::out_of_memory("map the file");
    return Error::io(errno);
  }
  return std::shared_ptr<const FileMapping>(std::make_shared<FileMapping>(static_cast<const uint8_t*>(p), len));
}

}  // namespace zorbet
