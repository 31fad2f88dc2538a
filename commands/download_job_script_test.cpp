#include "commands/download_job_script.h"
#include "commands/download_shell.h"
#include "exec/quoting.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumivex {
namespace {

// The Python source of the job script's hasher (the shell variable `hasher`).
std::string hasher_source() {
  const std::string script = kDownloadJobScript;
  const size_t start = script.find("hasher='");
  const size_t end = script.find("'\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return script.substr(start + 8, end - start - 8);
}

// Runs `shell` in a new folder holding the hasher as hasher.py; its output.
std::string run_beside_hasher(const std::string& shell) {
  char pattern[] = "/tmp/lvx-hasher-XXXXXX";
  if (!::mkdtemp(pattern)) return "mkdtemp failed";
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "hasher.py") << hasher_source();
  std::ofstream(dir / "run.sh") << "cd '" << dir.string() << "' || exit 1\n" << shell;
  std::string out;
  if (FILE* pipe = ::popen(("sh '" + (dir / "run.sh").string() + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The hasher gives the sha256 of a file that grows while it reads, and ends
// on its own when nothing will ever come: a lane that ended before Python
// started leaves it without a parent to notice, so a gone job ends it too.
TEST(DownloadHasher, HashesAGrowingFileAndEndsWhenItsJobIsGone) {
  ASSERT_NE(hasher_source(), "");
  if (std::system("python3 -c 'import hashlib, sys; sys.exit(hashlib.sha256.__name__ != \"openssl_sha256\")'") != 0) {
    GTEST_SKIP() << "no python3 whose hashlib uses OpenSSL";
  }
  EXPECT_EQ(run_beside_hasher(
                "printf 'hello ' >part\n"
                "python3 hasher.py part 11 sum $$ & h=$!\n"
                "sleep 0.3; printf world >>part; wait $h; echo \"status $? $(cat sum)\"\n"),
            "status 0 b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\n");
  EXPECT_EQ(run_beside_hasher(
                "( exit 0 ) & gone=$!; wait $gone\n"
                "timeout 30 python3 hasher.py missing 10 sum \"$gone\"; echo \"status $?\"\n"),
            "status 3\n")
      << "a hasher whose job is gone must end (124: it waited until killed)";
}

// A lock file that cannot be opened is a refusal the caller handles: a plain
// `exec` that fails ends the whole script under dash, a server's usual sh.
TEST(DownloadLock, ALockFileThatCannotBeOpenedIsARefusal) {
  for (const char* shell : {"dash", "bash"}) {
    const std::string script = std::string(kLockFunction) +
                               "hold_lock /nonexistent/job/lock 2>/dev/null || echo refused\n"
                               "hold_lock lock && echo held\n";
    EXPECT_EQ(run_beside_hasher(std::string("exec ") + shell + " -c " + shell_quote(script) + "\n"), "refused\nheld\n")
        << shell;
  }
}

}  // namespace
}  // namespace lumivex
