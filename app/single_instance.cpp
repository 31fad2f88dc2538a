#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

namespace lumivex {

namespace {

constexpr char kActivate[] = "activate\n";
constexpr char kShown[] = "shown\n";
constexpr int kWaitMs = 10000;

// A Unix socket path holds at most 107 bytes on Linux and 103 on macOS.
constexpr int kMaxSocketPath = 100;

// Asks the instance listening on `path` to show its window; true when it answered.
bool ask_running_instance(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(kActivate);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kWaitMs)) return false;
  }
  return socket.readLine() == kShown;
}

// An exclusive lock on the file `path` for as long as the object lives,
// taken within `wait_ms`. The kernel drops it when the process ends, however
// it ends, so a crashed start leaves no stale lock behind; and unlike
// QLockFile it writes nothing and syncs nothing to disk (QLockFile's
// fdatasync held a start up by hundreds of milliseconds on a busy disk).
class StartLock {
 public:
  StartLock(const QString& path, int wait_ms) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const QDeadlineTimer deadline(wait_ms);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired()) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

QString instance_socket_path(const QString& config_dir) {
  const QString path = config_dir + "/instance.sock";
  if (path.toUtf8().size() <= kMaxSocketPath) return path;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return path;
  const QByteArray digest = QCryptographicHash::hash(config_dir.toUtf8(), QCryptographicHash::Sha256).toHex();
  return runtime + "/lumivex-" + QString::fromLatin1(digest.left(16)) + ".sock";
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::Claim SingleInstance::claim(const QString& config_dir, std::unique_ptr<SingleInstance>* primary,
                                            QString* why) {
  if (!QDir().mkpath(config_dir)) {
    *why = "cannot create " + config_dir;
    return Claim::Unavailable;
  }
  const QString lock_path = config_dir + "/instance.lock";
  const StartLock lock(lock_path, kWaitMs);
  if (!lock.held()) {
    *why = "cannot lock " + lock_path;
    return Claim::Unavailable;
  }
  const QString path = instance_socket_path(config_dir);
  if (ask_running_instance(path)) return Claim::Running;
  // Nobody answered: what is left at the path belongs to no running instance.
  QLocalServer::removeServer(path);
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  if (!instance->server_.listen(path)) {
    *why = "cannot listen on " + path + ": " + instance->server_.errorString();
    return Claim::Unavailable;
  }
  *primary = std::move(instance);
  return Claim::Primary;
}

void SingleInstance::on_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only the one request is understood; anything else ends the connection.
      if (socket->bytesAvailable() > 64) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      if (socket->readLine() != kActivate) {
        socket->abort();
        return;
      }
      emit activation_requested();
      socket->write(kShown);
      socket->disconnectFromServer();
    });
  }
}

}  // namespace lumivex
