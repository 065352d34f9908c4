#pragma once
// A pool of equally sized 128-byte-aligned raw buffers (last in, first out).
#include <cstddef>
#include <vector>

#include "infer_core/export.h"

namespace vader {

class INFER_CORE_API AllocationPool {
 public:
  static constexpr size_t alignment = 128;

  AllocationPool();
  ~AllocationPool();
  AllocationPool(const AllocationPool&) = delete;
  AllocationPool& operator=(const AllocationPool&) = delete;

  void setSize(size_t bufferSize, size_t count);
  void minBufferSize(size_t size);
  void minAllocatedBuffers(size_t count);
  size_t getBufferSize() const;

 private:
  friend class AllocationPoolAccess;  // tests and future pool users

  void addBuffer();
  void* obtainBuffer();
  void returnBuffer(void* buffer);

  std::vector<void*> buffers;
  size_t numBuffers = 0;
  size_t bufferSize = 0;
};

}  // namespace vader
