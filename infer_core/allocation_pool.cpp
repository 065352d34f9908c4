/*
 * Keeps free buffers in a vector used as a stack, handing out the one returned last. Growing the
 * size or the count goes through setSize, which frees the pooled buffers and allocates anew, so
 * their contents are lost.
 */
#include "infer_core/allocation_pool.h"

#include <cstdio>
#include <new>

namespace vader {

namespace {
void* alignedAllocate(size_t size) {
  if (size == 0) return nullptr;
  return ::operator new(size, std::align_val_t{AllocationPool::alignment});
}
void alignedFree(void* p) {
  if (p != nullptr) ::operator delete(p, std::align_val_t{AllocationPool::alignment});
}
}  // namespace

// Six null entries: size 0 allocates nothing, but the count is kept for minBufferSize to fill
// later.
AllocationPool::AllocationPool() { setSize(0, 6); }

AllocationPool::~AllocationPool() {
  setSize(0, 0);
  std::vector<void*>().swap(buffers);
}

void AllocationPool::setSize(size_t size, size_t count) {
  for (void* p : buffers) alignedFree(p);
  buffers.clear();
  // Must be set before the loop, since addBuffer allocates by it.
  bufferSize = size;
  numBuffers = 0;
  for (size_t i = 0; i < count; ++i) addBuffer();
}

void AllocationPool::minBufferSize(size_t size) {
  if (bufferSize < size) setSize(size, numBuffers);
}

void AllocationPool::minAllocatedBuffers(size_t count) {
  if (numBuffers < count) setSize(bufferSize, count);
}

size_t AllocationPool::getBufferSize() const { return bufferSize; }

void AllocationPool::addBuffer() {
  buffers.push_back(alignedAllocate(bufferSize));
  ++numBuffers;
}

void* AllocationPool::obtainBuffer() {
  if (buffers.empty()) {
    std::fputs("ERROR: `obtainBuffer` was called on an empty Allocation pool.\n", stderr);
    std::fputs("       Increase size of allocation pool on initialization\n", stderr);
    // An empty pool reports the shortage and grows by one buffer.
    addBuffer();
  }
  void* p = buffers.back();
  buffers.pop_back();
  return p;
}

void AllocationPool::returnBuffer(void* buffer) { buffers.push_back(buffer); }

}  // namespace vader
