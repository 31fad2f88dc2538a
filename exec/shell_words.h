// Reading a text of command-line arguments the way a POSIX shell reads words,
// without ever running it as shell: the user's "extra arguments" settings are
// split here, and each word then enters a script through shell_quote.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace lumivex {

// The words of `text` by the quoting rules of a POSIX shell: blanks, tabs and
// line ends separate words; single quotes keep everything up to the next
// single quote; double quotes keep everything up to the next unescaped double
// quote, where a backslash quotes only $, `, ", \ and a line end; outside
// quotes a backslash quotes the next character (a backslash before a line end
// joins the lines); an unquoted # at the start of a word begins a comment that
// runs to the end of the line. Nothing is expanded: $NAME, ~ and * stay as
// written.
//
// Error (a short text, without the field's name) when the text holds, outside
// quotes, a character that a shell would read as an operator or a command
// substitution (; | & < > ( ) ` or "$("), or a quote that is never closed.
Result<std::vector<std::string>> split_shell_words(const std::string& text);

}  // namespace lumivex
