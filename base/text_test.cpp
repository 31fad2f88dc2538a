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

TEST(TextLines, SplitsAtLineFeedsAndDropsTheCarriageReturnThatEndsALine) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string in;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},  // a carriage return inside a line stays
      {std::string("n\0l\n", 4), {std::string("n\0l", 3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_lines(c.in), c.lines) << testing::PrintToString(c.in);
}

TEST(SplitUnicodeWhitespace, CutsAtEveryWhiteSpaceButNeverAtIllFormedBytes) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string in;
    Pieces pieces;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\xC2\xA0gpu\xE3\x80\x80one\xE2\x80\xA8", {"gpu", "one"}},  // no-break, ideographic, line separator
      {"x\xC0\xA0y", {"x\xC0\xA0y"}},  // an overlong no-break space is not white space
      {"x\xC2 y", {"x\xC2", "y"}},      // a truncated sequence before a space
      {"\xE2\x80", {"\xE2\x80"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_unicode_whitespace(c.in), c.pieces) << testing::PrintToString(c.in);
}

TEST(CutUtf8, NeverCutsInsideASequence) {
  EXPECT_EQ(cut_utf8("short", 5), "short");
  EXPECT_EQ(cut_utf8("longer", 4), "long\u2026");
  EXPECT_EQ(cut_utf8("ab\u20ACcd", 3), "ab\u2026");   // the euro sign spans bytes 2 to 4
  EXPECT_EQ(cut_utf8("ab\u20ACcd", 5), "ab\u20AC\u2026");
  EXPECT_EQ(cut_utf8("\u20AC", 1), "\u2026");
}

}  // namespace
}  // namespace lumivex
