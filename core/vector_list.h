// Embedding vectors stored back to back in one buffer, so that a search scans
// memory in order instead of chasing one allocation per vector.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vell {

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

  // Appends a vector of n elements (zeroed) and returns where to write them, so
  // that a loader can copy straight into the buffer.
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
  std::vector<std::size_t> offsets_;
  std::vector<float> data_;
};

}  // namespace vell
