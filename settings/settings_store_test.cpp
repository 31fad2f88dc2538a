#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <atomic>
#include <future>
#include <functional>
#include <random>
#include <thread>

#include "settings/settings_json.h"
#include "support/settings_records.h"
#include "support/test_folder.h"

namespace lumivex {
namespace {

using testing_support::file_mode;
using testing_support::read_file;
using testing_support::TestFolder;
using testing_support::write_file;

constexpr const char* kId = testing_support::kRemoteServerId;

using testing_support::one_remote_settings;

TEST(SettingsStore, FirstStartCreatesFolderAndDefaultFileThatReadsBackUnchanged) {
  TestFolder tmp;
  const std::string dir = tmp / "home/.config/org.lumivex.desktop";
  Settings first = load_settings(dir);

  ASSERT_EQ(first.servers.size(), 1u);
  EXPECT_EQ(first.servers[0].name, "This Computer");
  EXPECT_EQ(first.servers[0].kind, "local");
  EXPECT_EQ(first.servers[0].modelsDirectory, "~/models");
  EXPECT_EQ(first.selectedServerId, first.servers[0].id);
  EXPECT_EQ(first.vllm, default_vllm_settings());
  EXPECT_EQ(first.mlx, default_mlx_settings());
  EXPECT_EQ(read_file(dir + "/servers.json"), settings_file_text(first));
  EXPECT_EQ(file_mode(dir + "/servers.json"), 0600);
  EXPECT_EQ(file_mode(dir + "/servers.json.tmp"), -1);

  EXPECT_EQ(load_settings(dir), first);
  EXPECT_EQ(read_file(dir + "/servers.json"), settings_file_text(first));
}

TEST(SettingsStore, AStartWrittenAfterASaveKeepsTheSavedFile) {
  TestFolder tmp;
  const StartSettings start = read_start_settings(tmp.path());
  ASSERT_TRUE(start.write_needed);
  EXPECT_EQ(read_file(tmp / "servers.json"), "<missing>");  // reading writes nothing

  SettingsHolder holder(tmp.path(), start.settings);
  ASSERT_TRUE(save_settings(holder, one_remote_settings("GPU")).has_value());
  ASSERT_TRUE(write_start_settings(tmp.path(), start).has_value());
  EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(one_remote_settings("GPU")));
}

TEST(SettingsStore, LoadFallsBackToDefaultsAndWritesThemOnlyWhenThereIsNothingToKeep) {
  const std::string valid = settings_file_text(one_remote_settings("GPU"));
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> prepare;
    bool expect_defaults;
    bool expect_written;  // the file now holds the defaults
  };
  const std::vector<Case> cases = {
      {"valid file", [&](const std::string& f) { write_file(f, valid); }, false, false},
      {"port out of range",
       [&](const std::string& f) {
         std::string text = valid;
         text.replace(text.find("\"port\": 22"), 10, "\"port\": 70000");
         write_file(f, text);
       },
       true, false},
      {"vllm without gpus",
       [&](const std::string& f) {
         std::string text = valid;
         text.replace(text.find(",\n    \"gpus\""), std::string(",\n    \"gpus\": \"all\"").size(), "");
         write_file(f, text);
       },
       true, false},
      {"not UTF-8", [&](const std::string& f) { write_file(f, "{\"servers\":[\xc3\x28]}"); }, true, false},
      {"trailing text", [&](const std::string& f) { write_file(f, valid + "\n}"); }, true, false},
      {"empty file", [&](const std::string& f) { write_file(f, ""); }, true, false},
      {"unreadable (a folder)", [&](const std::string& f) { std::filesystem::create_directory(f); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder tmp;
    const std::string file = tmp / "servers.json";
    c.prepare(file);
    const std::string before = read_file(file);
    Settings loaded = load_settings(tmp.path());
    if (c.expect_defaults) {
      ASSERT_EQ(loaded.servers.size(), 1u);
      EXPECT_EQ(loaded.servers[0].name, "This Computer");
      EXPECT_EQ(loaded.selectedServerId, loaded.servers[0].id);
      EXPECT_EQ(loaded.vllm, default_vllm_settings());
      EXPECT_EQ(loaded.mlx, default_mlx_settings());
    } else {
      EXPECT_EQ(loaded, one_remote_settings("GPU"));
    }
    EXPECT_EQ(read_file(file), c.expect_written ? settings_file_text(loaded) : before);
  }
}

TEST(SettingsStore, AnEmptyServerListStartsWithTheDefaultServerAndKeepsTheOtherSettings) {
  struct Case {
    std::string name;
    std::string file;  // "" : saved through save_settings
    VllmSettings vllm;
    MlxSettings mlx;
  };
  VllmSettings own_vllm{"registry.local/vllm:0.6", "--max-model-len 4096", 9100, 9120, "\"device=1\""};
  MlxSettings own_mlx{"/opt/mlx/bin/python", 9300};
  const std::vector<Case> cases = {
      {"saved", "", own_vllm, own_mlx},
      {"written by hand",
       R"({"servers":[],"selectedServerId":null,"vllm":{"image":"x","extraArgs":"","portRangeStart":1,)"
       R"("portRangeEnd":2,"gpus":""},"mlx":{"pythonPath":"p","port":1}})",
       {"x", "", 1, 2, ""}, {"p", 1}},
      {"without vllm and mlx", R"({"servers":[],"selectedServerId":null})", default_vllm_settings(),
       default_mlx_settings()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder tmp;
    if (c.file.empty()) {
      SettingsHolder holder(tmp.path(), load_settings(tmp.path()));
      Settings emptied = holder.settings();
      emptied.servers.clear();
      emptied.vllm = c.vllm;
      emptied.mlx = c.mlx;
      ASSERT_TRUE(save_settings(holder, emptied).has_value());
    } else {
      write_file(tmp / "servers.json", c.file);
    }

    Settings loaded = load_settings(tmp.path());
    ASSERT_EQ(loaded.servers.size(), 1u);
    EXPECT_EQ(loaded.servers[0].name, "This Computer");
    EXPECT_EQ(loaded.servers[0].kind, "local");
    EXPECT_EQ(loaded.selectedServerId, loaded.servers[0].id);
    EXPECT_EQ(loaded.vllm, c.vllm);
    EXPECT_EQ(loaded.mlx, c.mlx);
    // Written back, so the next start reads the same.
    EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(loaded));
    EXPECT_EQ(load_settings(tmp.path()), loaded);
  }
}

TEST(SettingsStore, LoadKeepsAPartialFileAsReadWithoutRewritingIt) {
  TestFolder tmp;
  const std::string text = std::string(R"({"servers":[{"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",)") +
                           R"("name":"n","kind":"remote"}],"selectedServerId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)" +
                           R"("vllm":{"image":"i","extraArgs":"","portRangeStart":5,"portRangeEnd":4,"gpus":""}})";
  write_file(tmp / "servers.json", text);
  Settings loaded = load_settings(tmp.path());
  ASSERT_EQ(loaded.servers.size(), 1u);
  EXPECT_EQ(loaded.servers[0], (Server{kId, "n", "remote", "", 22, "", "", ""}));
  EXPECT_EQ(loaded.selectedServerId, "7c9e6679-7425-40de-944b-e07fc1f90ae7");  // not normalised at load
  EXPECT_EQ(loaded.vllm.portRangeStart, 5);                                  // not checked at load
  EXPECT_EQ(loaded.mlx, default_mlx_settings());
  EXPECT_EQ(read_file(tmp / "servers.json"), text);
}

TEST(SettingsStore, WriteReplacesTheFileWholeWithOwnerOnlyPermissions) {
  TestFolder tmp;
  const std::string file = tmp / "servers.json";
  write_file(file, std::string(10000, 'x'));
  ::chmod(file.c_str(), 0644);
  write_file(tmp / "servers.json.tmp", std::string(20000, 'y'));  // left over by a crash
  ::chmod((tmp / "servers.json.tmp").c_str(), 0666);

  Settings s = one_remote_settings("Büro ✓");
  Status written = write_settings_file(tmp.path(), s);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_file(file), settings_file_text(s));
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(file_mode(tmp / "servers.json.tmp"), -1);
}

// A save that cannot write answers the system's error text and changes
// neither the file nor the current settings.
TEST(SettingsStore, FailedSaveAnswersTheSystemErrorAndChangesNothing) {
  struct Case {
    std::string name;
    // Makes the folder unwritable in some way; returns the folder to use and
    // fills `undo` when something must be reverted before clean-up.
    std::function<std::string(const TestFolder&, std::function<void()>* undo)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder under a regular file",
       [](const TestFolder& tmp, std::function<void()>*) {
         write_file(tmp / "file", "x");
         return tmp / "file/org.lumivex.desktop";
       },
       "Not a directory"},
      {"temporary file cannot be created",
       [](const TestFolder& tmp, std::function<void()>*) {
         std::filesystem::create_directory(tmp / "servers.json.tmp");
         return tmp.path();
       },
       "Is a directory"},
      {"rename refused",
       [](const TestFolder& tmp, std::function<void()>*) {
         // servers.json itself is a non-empty folder here.
         std::filesystem::remove(tmp / "servers.json");
         std::filesystem::create_directories(tmp / "servers.json/inside");
         return tmp.path();
       },
       "Is a directory"},
#if defined(__linux__)
      {"read-only file system",
       [](const TestFolder& tmp, std::function<void()>* undo) {
         // A read-only bind mount of the folder onto itself: refuses root too.
         std::string dir = tmp.path();
         if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string();
         *undo = [dir] { ::umount2(dir.c_str(), MNT_DETACH); };
         if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return std::string();
         }
         return dir;
       },
       "Read-only file system"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder tmp;
    Settings old = one_remote_settings("old");
    ASSERT_TRUE(write_settings_file(tmp.path(), old).has_value());
    const std::string old_text = read_file(tmp / "servers.json");
    std::function<void()> undo;
    std::string dir = c.prepare(tmp, &undo);
    if (dir.empty()) {
      if (undo) undo();
      ADD_FAILURE() << "could not prepare: " << strerror(errno);
      continue;
    }
    SettingsHolder state(dir, old);
    Result<Settings> saved = save_settings(state, one_remote_settings("new"));
    if (undo) undo();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(state.settings(), old);
    if (std::filesystem::is_regular_file(tmp / "servers.json")) EXPECT_EQ(read_file(tmp / "servers.json"), old_text);
  }
}

TEST(SettingsStore, SaveChecksNormalisesWritesAndInstalls) {
  TestFolder tmp;
  Settings old = one_remote_settings("old");
  ASSERT_TRUE(write_settings_file(tmp.path(), old).has_value());
  SettingsHolder state(tmp.path(), old);

  // A failed check writes nothing.
  Settings bad = one_remote_settings("bad");
  bad.servers[0].hostname = "  ";
  Result<Settings> refused = save_settings(state, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "bad: Hostname cannot be empty.");
  EXPECT_EQ(state.settings(), old);
  EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(old));

  // The selection of a removed server moves to the first server.
  Settings next = one_remote_settings("next");
  next.selectedServerId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  Result<Settings> saved = save_settings(state, next);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->selectedServerId, kId);
  EXPECT_EQ(state.settings(), *saved);
  EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(*saved));

  // No servers at all: stored with no selection; the next start falls back to defaults.
  Settings none = next;
  none.servers.clear();
  saved = save_settings(state, none);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->selectedServerId, std::nullopt);
  EXPECT_EQ(load_settings(tmp.path()).servers[0].name, "This Computer");
  EXPECT_EQ(file_mode(tmp / "servers.json.bak"), -1);  // nothing unusable was ever replaced
}

TEST(SettingsStore, AnUnusableFileIsKeptAsBackupBeforeTheFirstSaveReplacesIt) {
  TestFolder tmp;
  const std::string broken = "{\"servers\": [ {\"id\": \"hand-edited\" ";
  write_file(tmp / "servers.json", broken);
  Settings loaded = load_settings(tmp.path());
  EXPECT_EQ(read_file(tmp / "servers.json"), broken);
  SettingsHolder state(tmp.path(), loaded);

  // A save that fails keeps the file and still owes the backup.
  std::filesystem::create_directory(tmp / "servers.json.tmp");
  ASSERT_FALSE(save_settings(state, one_remote_settings("first")).has_value());
  EXPECT_EQ(read_file(tmp / "servers.json"), broken);
  std::filesystem::remove(tmp / "servers.json.tmp");

  ASSERT_TRUE(save_settings(state, one_remote_settings("first")).has_value());
  EXPECT_EQ(read_file(tmp / "servers.json.bak"), broken);
  EXPECT_EQ(read_file(tmp / "servers.json"), settings_file_text(one_remote_settings("first")));

  // Later saves replace a file that loaded fine: the backup stays as it is.
  ASSERT_TRUE(save_settings(state, one_remote_settings("second")).has_value());
  EXPECT_EQ(read_file(tmp / "servers.json.bak"), broken);
  EXPECT_EQ(file_mode(tmp / "servers.json.bak.tmp"), -1);
}

TEST(SettingsStore, LoadUsesTheDefaultsWhenTheyCannotBeWritten) {
  TestFolder tmp;
  write_file(tmp / "file", "x");
  Settings loaded = load_settings(tmp / "file/org.lumivex.desktop");
  ASSERT_EQ(loaded.servers.size(), 1u);
  EXPECT_EQ(loaded.servers[0].name, "This Computer");
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

// A file its owner may not read is unusable too; its bytes still survive the
// first save. Runs as a user other than root, where permissions bite.
TEST(SettingsStore, AnUnreadableFileIsKeptAsBackupToo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestFolder tmp;
  const uid_t user = 54322;
  const std::string dir = tmp / "org.lumivex.desktop";
  std::filesystem::create_directory(dir);
  const std::string secret = settings_file_text(one_remote_settings("kept"));
  write_file(dir + "/servers.json", secret);
  ASSERT_EQ(::chown(tmp.path().c_str(), user, user), 0);
  ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
  ASSERT_EQ(::chown((dir + "/servers.json").c_str(), user, user), 0);
  ASSERT_EQ(::chmod((dir + "/servers.json").c_str(), 0), 0);

  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(10);
    Settings loaded = load_settings(dir);
    if (loaded.servers.size() != 1 || loaded.servers[0].name != "This Computer") ::_exit(11);
    SettingsHolder state(dir, loaded);
    ::_exit(save_settings(state, one_remote_settings("new")).has_value() ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir + "/servers.json.bak"), secret);  // read back as root
  EXPECT_EQ(read_file(dir + "/servers.json"), settings_file_text(one_remote_settings("new")));
}

// The page asks for the start's settings problem at every start, on the GUI
// thread: the answer never waits for a first start's write, which can wait
// for a busy disk for a second. Here the write's temporary file is a FIFO,
// whose open() waits for a reader as long as the test wants.
TEST(SettingsStore, TheStartProblemIsAnsweredWhileTheFirstStartsWriteWaits) {
  TestFolder tmp;
  const StartSettings start = read_start_settings(tmp.path());
  ASSERT_TRUE(start.write_needed);
  const std::string temp = tmp / kSettingsTempName;
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  std::thread writer([&] { (void)write_start_settings(tmp.path(), start); });
  // Time for the writer to reach the FIFO; were it not there yet, the
  // question below would only be answered sooner.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto problem = std::async(std::launch::async, [&] { return settings_load_problem(tmp.path()); });
  const bool answered = problem.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

  // Let the writer through: read what it writes until it closes the file.
  std::string written;
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) written.append(buffer, size_t(n));
  ::close(fd);
  writer.join();
  ASSERT_TRUE(answered) << "the question waited for the write";
  EXPECT_EQ(problem.get(), std::nullopt);
  EXPECT_EQ(written, settings_file_text(start.settings));
}

// A process killed at any moment of repeated saves leaves the old or the new
// file whole, never a mixture or a truncated one.
TEST(SettingsStore, KilledWriterLeavesEitherTheOldOrTheNewFileWhole) {
  TestFolder tmp;
  // Large records make each write long enough to be caught in the middle.
  Settings a, b;
  for (int i = 0; i < 400; ++i) {
    a.servers.push_back(Server{kId, "a" + std::to_string(i), "local", "", 22, "", "", std::string(200, 'a')});
    b.servers.push_back(Server{kId, "b" + std::to_string(i), "local", "", 22, "", "", std::string(300, 'b')});
  }
  const std::string text_a = settings_file_text(a), text_b = settings_file_text(b);
  ASSERT_TRUE(write_settings_file(tmp.path(), a).has_value());

  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_settings_file(tmp.path(), i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read_file(tmp / "servers.json");
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(file_mode(tmp / "servers.json"), 0600);
  }
}

}  // namespace
}  // namespace lumivex
