/*
 * Checks the bounds-checked big-endian reader against the layout that Canon writes and against a
 * table of short and oversized inputs. A read either yields its value and moves forward, or yields
 * nothing and leaves the position alone. A parser can therefore chain reads and finish with done
 * to refuse leftover bytes.
 */
#include "vault_core/byte_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"

namespace byte_reader_test {

using namespace vault_core;
using vault_core::test::from_hex;

// What a Canon writes, the reader reads back field by field, and then all is read.
TEST(ByteReader, ReadsBackWhatCanonWrites) {
  const Bytes canon = Canon::make("L").text("ab").bytes({}).u64(0x0102030405060708).finish();
  ByteReader r(canon);
  // The label has no length prefix, so the caller must know its size. ASSERT is used because the
  // later reads mean nothing if this one is off.
  ASSERT_EQ(r.take(1).transform(as_text), "L");
  EXPECT_EQ(r.u32_prefixed().transform(as_text), "ab");
  EXPECT_EQ(r.u32_prefixed().transform([](ByteView v) { return v.size(); }), 0u);
  // Canon writes a number as a field of its own, so its length, 8, has to be read before the eight
  // bytes.
  ASSERT_EQ(r.u32(), 8u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_TRUE(r.done());
}

// One read on the given bytes: what it yields (as hex, nullopt when it fails)
// and how many bytes are left after it.
struct Case {
  // A want of nullopt means that the read must be refused, which is not the same as an empty
  // string, the hex of a successful read of no bytes.
  const char* name;
  const char* input;
  std::function<std::optional<std::string>(ByteReader&)> read;
  std::optional<std::string> want;
  std::size_t left;
};

std::optional<std::string> hex_of(std::optional<ByteView> v) {
  if (!v) return std::nullopt;
  return to_hex(*v);
}
template <class N>
std::optional<std::string> num(std::optional<N> v) {
  // Decimal text lets one table hold integers of every width. A one-byte value is promoted to int
  // by to_string, so ff prints as 255 and not as a character.
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

TEST(ByteReader, ReadsAndRefusals) {
  // The refused rows aim at the bounds check. With SIZE_MAX or ffffffff as the count, a test
  // written as position plus count could wrap and pass, so comparing with the bytes left is the
  // dependable form.
  const Case cases[] = {
      {"u8", "ff01", [](ByteReader& r) { return num(r.u8()); }, "255", 1},
      {"u16 big-endian", "0102ff", [](ByteReader& r) { return num(r.u16()); }, "258", 1},
      {"u32 big-endian", "01020304", [](ByteReader& r) { return num(r.u32()); }, "16909060", 0},
      {"u64 all ones", "ffffffffffffffff", [](ByteReader& r) { return num(r.u64()); }, "18446744073709551615", 0},
      {"take none of nothing", "", [](ByteReader& r) { return hex_of(r.take(0)); }, "", 0},
      {"take some", "aabbcc", [](ByteReader& r) { return hex_of(r.take(2)); }, "aabb", 1},
      {"u16 piece", "0002aabbcc", [](ByteReader& r) { return hex_of(r.u16_prefixed()); }, "aabb", 1},
      {"empty u32 piece", "00000000", [](ByteReader& r) { return hex_of(r.u32_prefixed()); }, "", 0},
      {"rest", "aabb", [](ByteReader& r) { return hex_of(r.rest()); }, "aabb", 0},
      // Refused reads leave every byte where it was.
      {"u8 of nothing", "", [](ByteReader& r) { return num(r.u8()); }, std::nullopt, 0},
      {"u16 short", "01", [](ByteReader& r) { return num(r.u16()); }, std::nullopt, 1},
      {"u32 short", "010203", [](ByteReader& r) { return num(r.u32()); }, std::nullopt, 3},
      {"u64 short", "01020304050607", [](ByteReader& r) { return num(r.u64()); }, std::nullopt, 7},
      {"take past the end", "aabb", [](ByteReader& r) { return hex_of(r.take(3)); }, std::nullopt, 2},
      {"take a huge count", "aabb", [](ByteReader& r) { return hex_of(r.take(SIZE_MAX)); }, std::nullopt, 2},
      {"u16 piece short of its length", "0003aabb",
       [](ByteReader& r) { return hex_of(r.u16_prefixed()); }, std::nullopt, 4},
      {"u16 piece with half a length", "00", [](ByteReader& r) { return hex_of(r.u16_prefixed()); }, std::nullopt,
       1},
      {"u32 piece of an overflowing length", "ffffffffaabb",
       [](ByteReader& r) { return hex_of(r.u32_prefixed()); }, std::nullopt, 6},
      {"u32 piece one byte short", "00000003aabb",
       [](ByteReader& r) { return hex_of(r.u32_prefixed()); }, std::nullopt, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = from_hex(c.input);
    ByteReader r(input);
    EXPECT_EQ(c.read(r), c.want);
    // For a prefixed piece this shows that a refusal gives back the length as well: 00000003aabb
    // asks for three bytes, has two, and still reports all 6 as left.
    EXPECT_EQ(r.left(), c.left);
    EXPECT_EQ(r.done(), c.left == 0);
  }
}

// A parse that reads its fields and ends with "all read" refuses trailing bytes.
TEST(ByteReader, AllReadRefusesTrailingBytes) {
  auto parse = [](ByteView data) -> bool {
    ByteReader r(data);
    // The order matters, since && stops at the first failed read. For 010001aa the tag is 1, the
    // length 1 takes aa, and nothing remains; one more 00 makes done false, and a length of 2
    // fails in the middle read.
    return r.u8() == 1 && r.u16_prefixed().has_value() && r.done();
  };
  EXPECT_TRUE(parse(from_hex("010001aa")));
  EXPECT_FALSE(parse(from_hex("010001aa00")));
  EXPECT_FALSE(parse(from_hex("010002aa")));
  EXPECT_FALSE(parse(from_hex("02")));
}

}  // namespace byte_reader_test
