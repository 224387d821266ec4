// A read position in a buffer of untrusted bytes, bounded by construction:
// every read checks itself against the end of the bytes that may be read, so
// a decoder written on it has no read of its own to check. A read that would
// pass the end reads nothing, gives zero and fails the cursor; a failed
// cursor stays failed and every later read gives zero too. A decoder
// therefore reads a whole header field by field, asks Ok() once, and only
// then uses what it read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantrel::actions {

class ByteCursor {
 public:
  // A cursor at the start of `size` bytes at `data`.
  ByteCursor(const uint8_t* data, size_t size) : data_(data), end_(size) {}

  bool Ok() const { return !failed_; }
  // The position of the next read, counted from the start of the buffer.
  size_t Pos() const { return pos_; }
  // The end of the bytes that may be read, counted the same way.
  size_t End() const { return end_; }
  // Bytes left to read; none on a failed cursor.
  size_t Remaining() const { return failed_ ? 0 : end_ - pos_; }

  // A cursor over the same bytes at `pos`, failed when `pos` is past the end.
  ByteCursor At(size_t pos) const {
    ByteCursor c = *this;
    if (pos > end_) {
      c.failed_ = true;
    } else {
      c.pos_ = pos;
    }
    return c;
  }

  // Moves the end to `end` when that is nearer. A cursor already past the
  // new end fails.
  void Limit(size_t end) {
    if (end >= end_) return;
    end_ = end;
    if (pos_ > end_) {
      pos_ = end_;
      failed_ = true;
    }
  }

  [[nodiscard]] uint8_t U8() {
    const uint8_t* p = take(1);
    return p != nullptr ? p[0] : 0;
  }
  [[nodiscard]] uint16_t Be16() {
    const uint8_t* p = take(2);
    return p != nullptr ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
  }
  [[nodiscard]] uint32_t Be32() {
    const uint8_t* p = take(4);
    if (p == nullptr) return 0;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  }
  [[nodiscard]] uint32_t Le32() {
    const uint8_t* p = take(4);
    if (p == nullptr) return 0;
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[1]) << 8) | p[0];
  }
  // The next N bytes as they are (all zero when they cannot be read).
  template <size_t N>
  [[nodiscard]] std::array<uint8_t, N> Bytes() {
    std::array<uint8_t, N> out{};
    if (const uint8_t* p = take(N)) std::memcpy(out.data(), p, N);
    return out;
  }
  void Skip(size_t n) { take(n); }

 private:
  // The next n bytes, and the position moved past them; null, and the
  // cursor failed, when fewer than n are left.
  const uint8_t* take(size_t n) {
    if (failed_ || end_ - pos_ < n) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  bool failed_ = false;
};

}  // namespace vantrel::actions
