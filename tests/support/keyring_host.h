// The Secret Service test hosts of this test run (tests/hosts/keyring_up.sh):
// gnome-keyring on private session buses. A process connects to one bus for
// its whole life (libsecret keeps the first connection), so each test that
// uses the keychain selects its bus before its first keychain call; ctest runs
// every test in a process of its own.
#pragma once

#include <QCoreApplication>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>

#include "support/test_paths.h"

namespace lumivex::testing_support {

// The address of the bus STATE/keyring/NAME ("bus": unlocked, "locked_bus":
// locked). Throws std::runtime_error when the host is not up.
inline std::string keyring_bus(const std::string& name = "bus") {
  std::ifstream file(test_state_dir() + "/keyring/" + name);
  std::string address;
  if (!std::getline(file, address) || address.empty()) {
    throw std::runtime_error("the keyring test host is not up (tests/hosts/keyring_up.sh)");
  }
  return address;
}

// Makes this process use the bus `address` ("" for no session bus at all).
inline void use_session_bus(const std::string& address) {
  if (address.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
}

// The application object the keychain needs, made once for the process.
inline void ensure_core_application() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "lumivex_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

}  // namespace lumivex::testing_support
