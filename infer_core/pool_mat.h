#pragma once
// The dense float matrix passed between operators (row-major).
#include <cstdint>
#include <utility>
#include <vector>

namespace vader {

class PoolMatXf {
 public:
  PoolMatXf() = default;
  PoolMatXf(int64_t rows, int64_t cols)
      : rows_(rows), cols_(cols), data(static_cast<size_t>(rows * cols), 0.0f) {}
  PoolMatXf(int64_t rows, int64_t cols, std::vector<float> values)
      : rows_(rows), cols_(cols), data(std::move(values)) {}

  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  size_t size() const { return data.size(); }

  float& at(int64_t r, int64_t c) { return data[static_cast<size_t>(r * cols_ + c)]; }
  float at(int64_t r, int64_t c) const { return data[static_cast<size_t>(r * cols_ + c)]; }

 private:
  int64_t rows_ = 0;
  int64_t cols_ = 0;

 public:
  // rows x cols values; element (r, c) sits at r * cols + c.
  std::vector<float> data;
};

}  // namespace vader
