/*
 * Tests of ByteCursor over a fixed five-byte buffer, 0x12 0x34 0x56 0x78 0x9A. Each case runs some
 * reads on a fresh cursor and checks three things: the last value, whether the cursor is still
 * good, and its position. Once a read fails, the cursor stays failed, later reads return zero and
 * nothing remains.
 */
#include "diagnosis/actions/capture/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::actions {
namespace {

const uint8_t kBytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};

TEST(ByteCursorTest, ReadsStopAtTheEndAndStayFailed) {
  struct Case {
    std::string name;
    std::function<uint32_t(ByteCursor&)> reads;  // the last read's value
    uint32_t want;
    bool ok;
    size_t pos;
  };
  const std::vector<Case> cases = {
      {"fields in order",
       [](ByteCursor& c) {
         (void)c.U8();
         return c.Be16();
       },
       0x3456, true, 3},
      {"little endian", [](ByteCursor& c) { return c.Le32(); }, 0x78563412, true, 4},
      {"up to the last byte",
       [](ByteCursor& c) {
         c.Skip(4);
         return c.U8();
       },
       0x9A, true, 5},
      {"a read one byte past the end reads zero",
       [](ByteCursor& c) {
         c.Skip(4);
         // Only one byte is left after Skip(4), so the two-byte read fails, returns 0 and leaves
         // the position at 4.
         return c.Be16();
       },
       0, false, 4},
      {"a failed cursor reads nothing more",
       [](ByteCursor& c) {
         // A skip past the end fails without moving, so the position stays 0.
         c.Skip(6);
         return c.U8();
       },
       0, false, 0},
      {"bytes past the end are all zero",
       [](ByteCursor& c) {
         c.Skip(2);
         return c.Bytes<4>()[0];
       },
       0, false, 2},
      {"limit cuts the end",
       [](ByteCursor& c) {
         // The end moves to 2. Be16 still reads 0x1234, but the U8 after it fails, and the value
         // returned is the one from Be16.
         c.Limit(2);
         uint32_t v = c.Be16();
         (void)c.U8();
         return v;
       },
       0x1234, false, 2},
      {"limit never widens",
       [](ByteCursor& c) {
         c.Limit(2);
         c.Limit(9);
         c.Skip(2);
         return c.U8();
       },
       0, false, 2},
      {"limit below the position fails",
       [](ByteCursor& c) {
         c.Skip(3);
         // A limit below the current position fails the cursor, and the expected position becomes
         // the limit, 2, not 3.
         c.Limit(2);
         return c.U8();
       },
       0, false, 2},
      {"at keeps the end",
       [](ByteCursor& c) {
         c.Limit(4);
         // The new cursor starts at 2 and keeps the end of 4. Be32 needs four bytes but only two
         // remain, so it fails.
         c = c.At(2);
         return c.Be32();
       },
       0, false, 2},
      {"at past the end fails",
       [](ByteCursor& c) {
         c = c.At(6);
         return c.U8();
       },
       0, false, 0},
  };
  for (const auto& tc : cases) {
    ByteCursor c(kBytes, sizeof kBytes);
    EXPECT_EQ(tc.reads(c), tc.want) << tc.name;
    EXPECT_EQ(c.Ok(), tc.ok) << tc.name;
    EXPECT_EQ(c.Pos(), tc.pos) << tc.name;
    if (!tc.ok) {
      EXPECT_EQ(c.Remaining(), 0u) << tc.name;
    }
  }
}

TEST(ByteCursorTest, EmptyBuffer) {
  // A null, empty buffer starts good; only the first read fails it.
  ByteCursor c(nullptr, 0);
  EXPECT_TRUE(c.Ok());
  EXPECT_EQ(c.Remaining(), 0u);
  EXPECT_EQ(c.U8(), 0);
  EXPECT_FALSE(c.Ok());
}

}  // namespace
}  // namespace vantrel::actions
