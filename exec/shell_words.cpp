#include "exec/shell_words.h"

namespace lumivex {

namespace {

bool separates(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string operator_refusal(const std::string& what) {
  return what + " outside quotes is shell syntax, and arguments are never run as shell; quote it if vLLM "
                "should receive it as written.";
}

}  // namespace

Result<std::vector<std::string>> split_shell_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (it may still be empty: '' is a word)
  const size_t n = text.size();
  size_t i = 0;
  auto finish = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  while (i < n) {
    const char c = text[i];
    if (separates(c)) {
      finish();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return fail("a single quote (') is never closed.");
      word.append(text, i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) return fail("a double quote (\") is never closed.");
    } else if (c == '\\') {
      if (i + 1 >= n) {
        // A backslash with nothing after it stands for itself.
        word += c;
        in_word = true;
        ++i;
      } else if (text[i + 1] == '\n') {
        i += 2;
      } else {
        word += text[i + 1];
        in_word = true;
        i += 2;
      }
    } else if (c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '(' || c == ')') {
      return fail(operator_refusal(std::string("The character ") + c));
    } else if (c == '`') {
      return fail(operator_refusal("The backquote `"));
    } else if (c == '$' && i + 1 < n && text[i + 1] == '(') {
      return fail(operator_refusal("$("));
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  finish();
  return words;
}

}  // namespace lumivex
