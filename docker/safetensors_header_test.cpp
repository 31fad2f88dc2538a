/*
 * Checks the reader on three kinds of input: a valid header mixing metadata, a scalar, a sub-byte
 * dtype and an empty tensor; a table of malformed headers, each paired with a fragment its error
 * must contain; and the little-endian length read.
 */
#include "docker/safetensors_header.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(SafetensorsHeader, SumsTensorsByDtype) {
  // The __metadata__ string values are skipped, and the spaces after the closing brace are
  // accepted as padding.
  const std::string header =
      R"({"__metadata__":{"format":"pt","total":"x"},)"
      R"("a":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]},)"
      R"("b":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[12,16]},)"
      R"("s":{"dtype":"F32","shape":[],"data_offsets":[16,20]},)"
      R"("p":{"dtype":"F4","shape":[3],"data_offsets":[20,22]},)"
      R"("e":{"dtype":"I32","shape":[0,5],"data_offsets":[22,22]}}   )";
  Result<SafetensorsSummary> read = parse_safetensors_header(header);
  ASSERT_TRUE(read.has_value()) << read.error();
  // BF16 [2,3] is 6 elements in 12 bytes, F8_E4M3 [4] is 4 in 4, F32 [] is 1 in 4, F4 [3] is 3 in
  // 2 and I32 [0,5] is 0 in 0, so the spans sum to 22.
  EXPECT_EQ(read->tensor_bytes, 22u);
  EXPECT_EQ(read->parameters, 6u + 4 + 1 + 3 + 0);
  EXPECT_EQ(read->tensors, 5u);
  EXPECT_EQ(read->data_end, 22u);
  EXPECT_EQ(read->bytes_by_dtype.at("BF16"), 12u);
  EXPECT_EQ(read->bytes_by_dtype.at("F8_E4M3"), 4u);
  // A dtype this reader does not know is counted by its span.
  EXPECT_EQ(parse_safetensors_header(R"({"x":{"dtype":"Q9","shape":[7],"data_offsets":[0,5]}})")->tensor_bytes, 5u);
  EXPECT_EQ(parse_safetensors_header("{}")->tensors, 0u);
}

TEST(SafetensorsHeader, RefusesWhatIsNotAHeader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"7", "not a JSON object"},
      {R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[0,4]})", "not valid JSON"},
      {R"({"a":[1,2]})", "a is not an object"},
      {R"({"a":5})", "a is not an object"},
      {R"({"a":{"dtype":"BF16","shape":[2]}})", "lacks dtype, shape or data_offsets"},
      {R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[4,0]}})", "not a start and an end"},
      {R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[0,4,8]}})", "more than two"},
      {R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[0,5]}})", "holds 5 bytes where its shape and dtype BF16 need 4"},
      {R"({"a":{"dtype":"BF16","shape":[-2],"data_offsets":[0,4]}})", "not whole numbers"},
      {R"({"a":{"dtype":"BF16","shape":[2.5],"data_offsets":[0,4]}})", "not whole numbers"},
      {R"({"a":{"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", "larger than 64 bits"},
      {R"({"a":{"dtype":"Q9","shape":[1],"data_offsets":[0,18446744073709551615]},)"
       R"("b":{"dtype":"Q9","shape":[1],"data_offsets":[0,1]}})", "past 64 bits"},
      {R"({"a":{"dtype":"BF16","shape":[[2]],"data_offsets":[0,4]}})", "nested array"},
      {R"({"a":{"dtype":"BF16","shape":{"x":2},"data_offsets":[0,4]}})", "nested object"},
      {std::string(100, '[') + std::string(100, ']'), "not a JSON object"},
      {[] {
         // The __metadata__ level plus 100 nested objects passes the 64-level cap, so the parse
         // stops before reaching the 1.
         std::string deep = "{\"__metadata__\":";
         for (int i = 0; i < 100; ++i) deep += "{\"a\":";
         return deep + "1" + std::string(101, '}');
       }(),
       "nests too deeply"},
  };
  // Each case must fail, and its error must contain the paired fragment.
  for (const auto& [header, why] : cases) {
    Result<SafetensorsSummary> read = parse_safetensors_header(header);
    ASSERT_FALSE(read.has_value()) << header;
    EXPECT_NE(read.error().find(why), std::string::npos) << header << " → " << read.error();
  }
  // One byte over the limit is refused before any parsing.
  EXPECT_FALSE(parse_safetensors_header(std::string(kMaxSafetensorsHeaderBytes + 1, ' ')).has_value());
}

TEST(SafetensorsHeader, LengthIsLittleEndian) {
  // The low byte comes first; in the next case only byte 7 sets the top bit.
  EXPECT_EQ(safetensors_header_length(std::string("\x10\x02\0\0\0\0\0\0", 8)), 0x0210u);
  EXPECT_EQ(safetensors_header_length(std::string("\x01\0\0\0\0\0\0\x80", 8)), 0x8000000000000001ull);
  EXPECT_EQ(safetensors_header_length("short"), std::nullopt);
}

}  // namespace
}  // namespace lumivex
