// The system keychain against a real Secret Service (gnome-keyring on the
// test run's private session buses): secrets go in and come back, and a
// keychain that cannot be used says why instead of hanging or storing
// anything elsewhere.
#include "exec/keychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/keyring_host.h"

namespace lumivex {
namespace {

using namespace testing_support;

const std::string kService = "org.lumivex.desktop.test";

class KeychainTest : public ::testing::Test {
 protected:
  void use(const std::string& bus) {
    use_session_bus(bus);
    ensure_core_application();
  }
};

TEST_F(KeychainTest, StoresReadsReplacesAndRemovesSecrets) {
  use(keyring_bus("bus"));
  SystemKeychain keychain(20);
  ASSERT_TRUE(keychain.check().ok()) << keychain.check().message;
  const std::string key = "round-trip";
  // Bytes beyond ASCII and a NUL come back as they went in.
  const std::string secret = std::string("Ab-_0 ü\n", 9) + std::string(1, '\0') + "end";
  ASSERT_TRUE(keychain.store(kService, key, secret).ok());
  SecretRead read = keychain.read(kService, key);
  ASSERT_TRUE(read.outcome.ok()) << read.outcome.message;
  EXPECT_EQ(read.secret, secret);

  ASSERT_TRUE(keychain.store(kService, key, "second").ok());
  EXPECT_EQ(keychain.read(kService, key).secret, "second");
  // Another key of the same service is a secret of its own.
  EXPECT_EQ(keychain.read(kService, key + "-other").outcome.problem, SecretProblem::NotFound);

  ASSERT_TRUE(keychain.remove(kService, key).ok());
  EXPECT_EQ(keychain.read(kService, key).outcome.problem, SecretProblem::NotFound);
  EXPECT_TRUE(keychain.remove(kService, key).ok()) << "removing what is gone succeeds";
}

TEST_F(KeychainTest, ServesManyThreadsAtOnce) {
  use(keyring_bus("bus"));
  SystemKeychain keychain(20);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = "thread-" + std::to_string(i);
      if (keychain.store(kService, key, "secret " + std::to_string(i)).ok()) seen[i] = keychain.read(kService, key).secret;
      keychain.remove(kService, key);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[i], "secret " + std::to_string(i));
}

// Each case in a process of its own (the bus is chosen once per process).
struct Unusable {
  const char* name;
  const char* bus;  // state file, or "" for no session bus
  SecretProblem problem;
};

class UnusableKeychainTest : public KeychainTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableKeychainTest, SaysWhyAndNeverHangs) {
  const Unusable& c = GetParam();
  use(std::string(c.bus).empty() ? std::string() : keyring_bus(c.bus));
  SystemKeychain keychain(20);
  const auto started = std::chrono::steady_clock::now();
  const SecretOutcome checked = keychain.check();
  const SecretOutcome stored = keychain.store(kService, "unusable", "never-kept-secret");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(checked.problem, c.problem) << checked.message;
  EXPECT_EQ(stored.problem, c.problem) << stored.message;
  EXPECT_EQ(stored.message.find("never-kept-secret"), std::string::npos);
  EXPECT_NE(keychain.read(kService, "unusable").secret, "never-kept-secret");
}

INSTANTIATE_TEST_SUITE_P(Keychain, UnusableKeychainTest,
                         ::testing::Values(Unusable{"NoSessionBus", "", SecretProblem::NoKeychain},
                                           Unusable{"LockedCollection", "locked_bus", SecretProblem::Locked}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivex
