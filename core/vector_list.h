// Embedding vectors stored back to back in one buffer, so that a search scans
// memory in order instead of chasing one allocation per vector.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace vell {

// Large blocks come straight from the system, aligned to 2 MiB and advised as
// huge pages: filling a buffer of hundreds of megabytes page by page is a large
// part of a store load, and huge pages cut its faults by 512. Throws
// std::bad_alloc like operator new.
void* allocate_block(std::size_t bytes);
void free_block(void* p, std::size_t bytes) noexcept;

// An allocator that leaves new elements uninitialised (a loader writes every
// element right after growing the buffer) and takes large blocks from
// allocate_block.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

class VectorList {
 public:
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }

  std::span<const float> operator[](std::size_t i) const {
    const std::size_t begin = offsets_[i];
    const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : data_.size();
    return {data_.data() + begin, end - begin};
  }

  void push_back(std::span<const float> v) {
    offsets_.push_back(data_.size());
    data_.insert(data_.end(), v.begin(), v.end());
  }

  // Appends a vector of n elements, left uninitialised, and returns where to
  // write them, so that a loader can copy straight into the buffer. Every
  // element must be written before the list is read.
  std::span<float> append(std::size_t n) {
    offsets_.push_back(data_.size());
    data_.resize(data_.size() + n);
    return {data_.data() + data_.size() - n, n};
  }

  void reserve(std::size_t vectors, std::size_t floats) {
    offsets_.reserve(vectors);
    data_.reserve(floats);
  }

  void clear() {
    offsets_.clear();
    data_.clear();
  }

  // Every element of every vector, in order.
  const float* data() const { return data_.data(); }
  std::size_t total_floats() const { return data_.size(); }

  // The common dimension when every vector has the same length, else 0
  // (also 0 for an empty list).
  std::size_t uniform_dimension() const {
    if (offsets_.empty()) return 0;
    const std::size_t d = data_.size() / offsets_.size();
    if (d * offsets_.size() != data_.size()) return 0;
    for (std::size_t i = 0; i < offsets_.size(); ++i)
      if (offsets_[i] != i * d) return 0;
    return d;
  }

 private:
  std::vector<std::size_t, BlockAllocator<std::size_t>> offsets_;
  std::vector<float, BlockAllocator<float>> data_;
};

}  // namespace vell
