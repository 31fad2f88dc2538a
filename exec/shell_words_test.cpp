#include "exec/shell_words.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "exec/quoting.h"

namespace lumivex {
namespace {

using Words = std::vector<std::string>;

// The words /bin/sh itself makes of `text` (printed NUL-separated), for the
// cases where no expansion can differ from ours.
Words sh_words(const std::string& text) {
  const std::string command = "sh -c " + shell_quote("printf '%s\\0' " + text + " ''") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  ::pclose(pipe);
  Words words;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  if (!words.empty()) words.pop_back();  // the trailing '' that keeps printf from repeating its format
  return words;
}

TEST(ShellWords, SplitsLikeTheShell) {
  struct Case {
    std::string text;
    Words words;
    bool same_as_sh = true;  // false where the shell would expand something
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}, false},  // a line end ends a shell command; here it separates words
      {"--max-model-len 8192", {"--max-model-len", "8192"}},
      {"--a 1\n--b 2\r\n\t--c", {"--a", "1", "--b", "2", "--c"}, false},  // sh keeps \r in a word
      {"--chat-template 'a b  c'", {"--chat-template", "a b  c"}},
      {"--x \"say \\\"hi\\\" \\\\ \\n\"", {"--x", "say \"hi\" \\ \\n"}},
      {"--json='{\"k\": [1, 2]}'", {"--json={\"k\": [1, 2]}"}},
      {"a\\ b c\\'d", {"a b", "c'd"}},
      {"''  \"\"", {"", ""}},
      {"pre'mid'\"post\"", {"premidpost"}},
      {"--a \\\n--b", {"--a", "--b"}},
      {"# a comment; with (anything)\n--a # another\n--b#c", {"--a", "--b#c"}, false},
      {"trailing\\", {"trailing\\"}, false},  // the oracle would read it as quoting its own next blank
      {"'; | & < > ( ) ` $(x)' \"a;b|c\" x\\;y", {"; | & < > ( ) ` $(x)", "a;b|c", "x;y"}},
      {"$HOME ~/x * ${A} \"$B\" '$C'", {"$HOME", "~/x", "*", "${A}", "$B", "$C"}, false},
      {"\"$(quoted)\" \"`quoted`\"", {"$(quoted)", "`quoted`"}, false},
      {"caf\xc3\xa9 \xe2\x9c\x93", {"caf\xc3\xa9", "\xe2\x9c\x93"}},
  };
  for (const Case& c : cases) {
    Result<Words> words = split_shell_words(c.text);
    ASSERT_TRUE(words.has_value()) << c.text << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.text;
    if (c.same_as_sh) EXPECT_EQ(sh_words(c.text), c.words) << "sh reads " << c.text << " differently";
  }
}

TEST(ShellWords, RefusesShellSyntaxAndOpenQuotes) {
  struct Case {
    std::string text, error_part;
  };
  const std::vector<Case> cases = {
      {"x; touch /tmp/pwned", "The character ;"},
      {"--a 1 | tee", "The character |"},
      {"--a &", "The character &"},
      {"--a && b", "The character &"},
      {"--a </etc/passwd", "The character <"},
      {"--a >out", "The character >"},
      {"--a (b)", "The character ("},
      {"--a b)", "The character )"},
      {"--a `id`", "The backquote `"},
      {"--a $(id)", "$( outside quotes"},
      {"--a $((1+1))", "$( outside quotes"},
      {"--a pre$(id)", "$( outside quotes"},
      {"--a 'open", "single quote (') is never closed"},
      {"--a \"open", "double quote (\") is never closed"},
      {"--a \"esc\\\"", "double quote (\") is never closed"},
      {"--a\n--b 'x\ny", "single quote (') is never closed"},
  };
  for (const Case& c : cases) {
    Result<Words> words = split_shell_words(c.text);
    ASSERT_FALSE(words.has_value()) << c.text;
    EXPECT_NE(words.error().find(c.error_part), std::string::npos) << c.text << ": " << words.error();
  }
}

}  // namespace
}  // namespace lumivex
