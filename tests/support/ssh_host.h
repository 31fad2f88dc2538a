// The SSH test hosts of this test run: real sshd processes on 127.0.0.1 that
// tests/hosts/ssh_up.sh starts once per ctest run (root login with a client
// key made for the run). Tests reach them through the Server records below.
//
// Thread-safety: the functions only read files of the state folder; call them
// from any thread.
#pragma once

#include <string>

#include "settings/settings.h"

namespace lumivex::testing_support {

// The remote server record for the main SSH test host: kind "remote",
// hostname 127.0.0.1, its port, username root, sshKeyPath the test key.
// Its remote PATH starts with remote_bin_dir() and DOCKER_HOST names the
// test Docker engine when one runs. Throws std::runtime_error when the host
// is not up.
Server ssh_test_server();

// The same for the second SSH test host, whose remote PATH holds the usual
// tools but neither docker nor nvidia-smi.
Server ssh_test_server_without_docker();

// The main host as seen by a user whose login shell is `shell` ("zsh" or
// "fish"): sshd hands every command to that shell first.
Server ssh_test_server_with_login_shell(const std::string& shell);

// The path of the client private key that every host accepts.
std::string ssh_test_key_path();

// The folder that leads the remote PATH of the main host (stand-in tools).
std::string remote_bin_dir();

// HOME of the remote sessions of both hosts, so "~" stays inside the run.
std::string remote_home_dir();

}  // namespace lumivex::testing_support
