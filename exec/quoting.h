// The quoting operations through which user words enter shell scripts, and
// the leading-tilde expansion of key and program paths.
//
// Thread-safety: pure functions (expand_key_path reads HOME and the user
// database); call them from any thread.
#pragma once

#include <string>

#include "base/home.h"
#include "base/result.h"

namespace lumivex {

// One single-quoted shell word for any text: every ' is written as '\''.
std::string shell_quote(const std::string& text);

// One word that sh, bash, zsh and fish all read back as `text`: runs of
// other characters in single quotes, and each ' and \ escaped outside them
// (fish reads \' and \\ as escapes even inside single quotes).
std::string login_shell_word(const std::string& text);

// A models directory as one shell word that keeps a leading "~" expandable.
// Error: "Model Directory is not configured. Set it in Settings."
Result<std::string> shell_dir(const std::string& directory);

// The trimmed path with a leading "~" (alone, "~/", "~\") replaced by the
// home directory; otherwise the trimmed path as written.
std::string expand_key_path(const std::string& path);

}  // namespace lumivex
