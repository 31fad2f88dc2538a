// One running Lumivex per settings folder, that is per user: a second start
// asks the running one to bring its window to the front and ends.
//
// The running instance listens on a local socket in the settings folder (or,
// when that path is too long for a socket, in the user's runtime folder). A
// start first tries to connect: an answer means another instance runs; no
// answer means the socket is left from an instance that died, and it is
// replaced. A lock file serialises these steps between starts at the same
// moment.
//
// Thread-safety: GUI thread only.
#pragma once

#include <memory>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace lumivex {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Claim { Running, Primary, Unavailable };

  // Tries to become the one instance for `config_dir`. Running: another
  // instance answered and was asked to show its window; this process should
  // end. Primary: this process is the instance now (keep the object alive).
  // Unavailable: neither could be settled (`*why` says why); the process runs
  // on alone.
  static Claim claim(const QString& config_dir, std::unique_ptr<SingleInstance>* primary, QString* why);

 signals:
  // Another start asked this instance to come to the front.
  void activation_requested();

 private:
  explicit SingleInstance(QObject* parent = nullptr);
  void on_connection();

  QLocalServer server_;
};

// The socket path used for the settings folder `config_dir`.
QString instance_socket_path(const QString& config_dir);

}  // namespace lumivex
