#include "app/main_quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace lumivex {

namespace {

int quit_pipe[2] = {-1, -1};

// Async-signal-safe: only writes one byte; the event loop does the rest.
void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(quit_pipe[0], &byte, 1);
}

}  // namespace

bool install_quit_signals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quit_pipe) != 0) return false;
  for (int fd : quit_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(quit_pipe[0], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(quit_pipe[1], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    [[maybe_unused]] ssize_t n = ::read(quit_pipe[1], buffer, sizeof buffer);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  return true;
}

}  // namespace lumivex
