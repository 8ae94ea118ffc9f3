// SPDX-License-Identifier: MIT
// A fuzz input taken apart front to back; past its end every value reads as
// zero, so that any input, however short, decodes to something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzInput {
public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const { return size_ == 0; }

  template <class T> T take() {
    T value{};
    const std::size_t n = std::min(sizeof value, size_);
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }

  std::vector<std::uint8_t> rest(std::size_t most) {
    const std::size_t n = std::min(most, size_);
    std::vector<std::uint8_t> bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
};
