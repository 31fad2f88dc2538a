/*
 * Checks the quoting functions against fixed tables and against real shells. sh_output spawns a
 * shell on a script of printf lines, one per word, and the test compares what it prints with the
 * words themselves. Random words from fixed seeds cover the bytes that matter to shells, and
 * ScopedEnv sets or clears HOME for the tilde cases.
 */
#include "exec/quoting.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support/scoped_env.h"

// Passed to posix_spawn so the child shell sees the HOME that ScopedEnv sets in this process.
extern char** environ;

namespace lumivex {
namespace {

using testing_support::ScopedEnv;

TEST(ShellQuote, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a b $HOME `x` \\ \" ; *", "'a b $HOME `x` \\ \" ; *'"},
      {"line\nnext", "'line\nnext'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.in), c.out);
}

// Runs `script` under the real `shell` (/bin/sh unless named) with raw bytes
// (no text conversion on the way) and returns its standard output.
std::string sh_output(const std::string& script, std::string sh = "/bin/sh") {
  // The child's standard output is the write end of this pipe; the child closes both original
  // descriptors after the dup2.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string dash_c = "-c";
  char* argv[] = {sh.data(), dash_c.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, sh.c_str(), &actions, nullptr, argv, environ), 0) << sh;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent closed its write end above, so read sees end of file once the child exits. The pipe
  // is drained before waitpid, because a child writing more than the pipe holds would block.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any nonzero exit or death by signal fails the test, naming the shell and the script.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sh << ": " << script;
  return out;
}

TEST(ShellQuote, RoundTripsRandomBytesThroughTheRealShell) {
  // A fixed seed keeps the random words the same on every run.
  std::mt19937 rng(20261216);
  // Bytes that matter to the shell turn up often; any other non-NUL byte too.
  const std::string special = "'\"\\$`!*?[]{}()<>|&;#~ \t\n%-=";
  std::vector<std::string> words = {"", "'", "''", "it's", "\n", "-n", "%s", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"};
  for (int i = 0; i < 150; ++i) {
    std::string word;
    const int len = static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      const unsigned pick = rng() % 3;
      // One character in three comes from the special set. The rest are any byte from 1 to 255,
      // since a NUL cannot pass inside a C string argument.
      word += pick == 0 ? special[rng() % special.size()] : static_cast<char>(1 + rng() % 255);
    }
    words.push_back(word);
  }
  // One shell per batch of words, each printed between markers.
  std::string script;
  std::string expected;
  for (size_t i = 0; i < words.size(); ++i) {
    // Each word is printed between brackets, so empty words and trailing newlines stay visible in
    // the output.
    script += "printf '[%s]' " + shell_quote(words[i]) + "\n";
    expected += "[" + words[i] + "]";
  }
  // All 158 words, 8 fixed and 150 random, go through a single shell run.
  EXPECT_EQ(sh_output(script), expected);
}

TEST(LoginShellWord, Table) {
  struct Case {
    std::string in, out;
  };
  // "'\" has no ordinary characters, so its word has no quotes at all. "x '' y" closes the quotes,
  // writes two escaped quotes, then reopens them.
  const Case cases[] = {
      {"", "''"},
      {"echo hi", "'echo hi'"},
      {"it's", "'it'\\''s'"},
      {"a\\b", "'a'\\\\'b'"},
      {"'\\", "\\'\\\\"},
      {"x '' y", "'x '\\'\\'' y'"},
  };
  for (const Case& c : cases) EXPECT_EQ(login_shell_word(c.in), c.out) << c.in;
}

// A script reaches the server through the login shell of its user, which
// sshd hands it to: each shell a server may have reads the word back as it
// was written, whatever UTF-8 text it holds.
TEST(LoginShellWord, EveryLoginShellReadsTheWordBack) {
  std::mt19937 rng(20261218);
  const std::string special = "'\"\\$`!*?[]{}()<>|&;#~ \t\n%-=^";
  std::vector<std::string> words = {"", "'", "\\", "\\'", "'\\", "it's", "a\\\\b", "\n", "$HOME", "!!",
                                    "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"};
  for (int i = 0; i < 150; ++i) {
    std::string word;
    const int len = static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      // The other characters are printable ASCII, ' ' through '~', so these words hold no raw high
      // bytes, unlike those of the previous test.
      word += rng() % 2 == 0 ? special[rng() % special.size()] : static_cast<char>(' ' + rng() % 95);
    }
    words.push_back(word);
  }
  std::string script;
  std::string expected;
  for (const std::string& word : words) {
    script += "printf '[%s]' " + login_shell_word(word) + "\n";
    expected += "[" + word + "]";
  }
  // The shells of scripts/install-deps.sh; a missing one fails the spawn.
  for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    // The same script must print the same output under every shell.
    EXPECT_EQ(sh_output(script, shell), expected) << shell;
  }
}

TEST(ShellDir, Table) {
  struct Case {
    std::string in, out;
  };
  // Trailing slashes go before quoting. "~bob" is quoted whole, so it never expands, and "/" or
  // "///" become an empty quoted word.
  const Case cases[] = {
      {"~/models/", "~/'models'"},
      {"~", "~"},
      {"~/", "~"},
      {"~//", "~"},
      {"  ~/my models  ", "~/'my models'"},
      {"/data/models", "'/data/models'"},
      {"/data/models///", "'/data/models'"},
      {"/", "''"},
      {"///", "''"},
      {"~bob/models", "'~bob/models'"},
      {"~/it's", "~/'it'\\''s'"},
      {"rel/dir", "'rel/dir'"},
  };
  for (const Case& c : cases) {
    auto word = shell_dir(c.in);
    ASSERT_TRUE(word.has_value()) << c.in;
    EXPECT_EQ(*word, c.out) << c.in;
  }
  // Empty and whitespace-only input are the only failures, each with the settings message.
  for (const std::string blank : {"", "   ", "\t\n"}) {
    auto word = shell_dir(blank);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error(), "Model Directory is not configured. Set it in Settings.");
  }
}

TEST(ShellDir, TildeExpandsInTheRealShell) {
  // A HOME holding a space shows that the expansion of the bare tilde stays one word; tilde
  // expansion is not split into fields.
  ScopedEnv home("HOME", "/srv/home dir");
  EXPECT_EQ(sh_output("printf %s " + *shell_dir("~/a b/")), "/srv/home dir/a b");
  EXPECT_EQ(sh_output("printf %s " + *shell_dir("~")), "/srv/home dir");
}

TEST(ExpandKeyPath, Table) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string in, out;
  };
  // A leading "~\" is expanded too, keeping the backslashes after it. "~bob" and a tilde in
  // mid-path stay as written, and empty input stays empty.
  const Case cases[] = {
      {"~", "/home/tester"},
      {"  ~  ", "/home/tester"},
      {"~/.ssh/key", "/home/tester/.ssh/key"},
      {"~\\keys\\id", "/home/tester\\keys\\id"},
      {"~bob/key", "~bob/key"},
      {"/abs/~/key", "/abs/~/key"},
      {" /etc/key ", "/etc/key"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_key_path(c.in), c.out) << c.in;
}

TEST(ExpandKeyPath, FallsBackToTheUserDatabaseWithoutHome) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string db_home = entry->pw_dir;
  // Both an unset and an empty HOME must fall back to the home folder in the user database.
  for (const std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(expand_key_path("~/.ssh/id"), db_home + "/.ssh/id");
  }
}

}  // namespace
}  // namespace lumivex
