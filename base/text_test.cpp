#include "base/text.h"

#include <gtest/gtest.h>

namespace lumivex {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                         // lone continuation bytes, one each
      {"\xC0\xAF", r + r},                         // overlong lead byte never valid
      {"\xE2\x82", r},                             // truncated at the end: one
      {"\xE2\x82x", r + "x"},                      // truncated before ASCII: one
      {"\xF0\x9F\x98", r},                         // truncated 4-byte sequence
      {"\xED\xA0\x80", r + r + r},                 // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\xE0\x80\x80", r + r + r},                 // overlong 3-byte
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(TrimWhitespace, RemovesUnicodeWhitespaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f", ""},
      {"  host.example  ", "host.example"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},  // no-break space, ideographic space
      {"\xE2\x80\x83" "a b\xE2\x80\xA8", "a b"},
      {"a \n b", "a \n b"},
      {"\xFF ", "\xFF"},  // invalid bytes are not whitespace
  };
  for (const Case& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_TRUE(is_blank(" \n\xC2\xA0"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(MergeOutput, AppendsStandardErrorOnlyWhenItHasText) {
  struct Case {
    std::string out;
    std::string err;
    std::string merged;
  };
  const Case cases[] = {
      {"a", "b", "a\nb"},
      {"a\n", "b", "a\nb"},
      {"", "b", "b"},
      {"a", "  \n \n", "a"},
      {"a", "", "a"},
      {"", "", ""},
      {"a", "\n err \n", "a\n\n err \n"},  // appended untrimmed
      {"a\r", "b", "a\r\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_output(c.out, c.err), c.merged) << testing::PrintToString(c.out) << " + " << testing::PrintToString(c.err);
  }
}

}  // namespace
}  // namespace lumivex
