#include "exec/keychain.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <qt6keychain/keychain.h>

namespace lumivex {

namespace {

// What a finished job said, read before the job goes away.
struct JobEnd {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  QString text;
  QByteArray data;
};

SecretOutcome outcome(SecretProblem problem, const std::string& detail = std::string()) {
  if (problem == SecretProblem::None) return {};
  std::string message = secret_problem_text(problem);
  if (!detail.empty()) message += " (" + detail + ")";
  return {problem, message};
}

// QtKeychain's error as our problem. A locked Secret Service collection comes
// back as "access denied" with the Secret Service's own text; the absence of
// any Secret Service as "no backend" or as D-Bus's text for a name nobody owns.
SecretOutcome read_error(const JobEnd& end) {
  const QString text = end.text;
  const std::string detail = text.left(300).toStdString();
  if (text.contains("locked", Qt::CaseInsensitive)) return outcome(SecretProblem::Locked, detail);
  switch (end.error) {
    case QKeychain::NoError: return {};
    case QKeychain::EntryNotFound: return {SecretProblem::NotFound, "No secret is stored under this name."};
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return outcome(SecretProblem::NoKeychain, detail);
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied: return outcome(SecretProblem::Refused, detail);
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError: break;
  }
  // A Secret Service without a default collection that could not ask the user
  // to create one holds nowhere to store.
  if (text.contains("org.freedesktop.secrets") || text.contains("does not exist at path") ||
      text.contains("Could not connect") || text.contains("ServiceUnknown") ||
      text.contains("D-Bus", Qt::CaseInsensitive) || text.contains("DBus", Qt::CaseInsensitive)) {
    return outcome(SecretProblem::NoKeychain, detail);
  }
  return outcome(SecretProblem::Failed, detail.empty() ? "unknown error" : detail);
}

// The one thread every keychain job runs in. Libsecret binds its connection
// to the main context of the thread that first used it, so jobs from other
// threads would wait for answers delivered elsewhere: all of them run here.
class KeychainThread {
 public:
  KeychainThread() {
    thread_.setObjectName("keychain");
    context_.moveToThread(&thread_);
    thread_.start();
  }
  ~KeychainThread() {
    thread_.quit();
    thread_.wait(5000);
  }
  QObject* context() { return &context_; }

 private:
  QThread thread_;
  QObject context_;
};

// A new job of the type `J` on the secret `key` of `service`.
template <typename J>
J* keyed_job(const std::string& service, const std::string& key) {
  auto* job = new J(QString::fromStdString(service));
  job->setKey(QString::fromStdString(key));
  return job;
}

// Runs the job that `make` creates (in the keychain thread; the job deletes
// itself once finished) and waits at most `limit_seconds` for its end. A job
// that has not finished by then is left to finish on its own; the caller
// hears NoAnswer.
JobEnd run_job(std::function<QKeychain::Job*()> make, int limit_seconds) {
  static KeychainThread* keychain_thread = new KeychainThread();
  // Shared with the job's callback, which may outlive this call.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    JobEnd end;
  };
  auto waiting = std::make_shared<Waiting>();
  QMetaObject::invokeMethod(
      keychain_thread->context(),
      [make = std::move(make), waiting] {
        QKeychain::Job* job = make();
        QObject::connect(job, &QKeychain::Job::finished, job, [waiting](QKeychain::Job* done) {
          JobEnd end;
          end.finished = true;
          end.error = done->error();
          end.text = done->errorString();
          if (auto* reading = qobject_cast<QKeychain::ReadPasswordJob*>(done)) end.data = reading->binaryData();
          std::lock_guard lock(waiting->mutex);
          waiting->end = std::move(end);
          waiting->done.notify_all();
        });
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->start();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(waiting->mutex);
  waiting->done.wait_for(lock, std::chrono::seconds(limit_seconds), [&] { return waiting->end.finished; });
  return waiting->end;
}

bool has_application() { return QCoreApplication::instance() != nullptr; }

// Without an application object (a program of the core alone) there is no
// keychain to reach.
SecretOutcome no_application() { return outcome(SecretProblem::NoKeychain, "no application is running"); }

}  // namespace

std::string secret_problem_text(SecretProblem problem) {
  switch (problem) {
    case SecretProblem::None: return "";
    case SecretProblem::NotFound: return "No secret is stored under this name.";
    case SecretProblem::NoKeychain:
      return "No keychain is available on this computer (no Secret Service such as GNOME Keyring or KWallet is "
             "running).";
    case SecretProblem::Locked: return "The keychain is locked: unlock it (log in to the desktop) and try again.";
    case SecretProblem::Refused: return "The keychain refused access.";
    case SecretProblem::NoAnswer: return "The keychain did not answer in time.";
    case SecretProblem::Failed: return "The keychain failed.";
  }
  return "The keychain failed.";
}

SecretOutcome SystemKeychain::store(const std::string& service, const std::string& key, const std::string& secret) {
  if (!has_application()) return no_application();
  const JobEnd end = run_job(
      [service, key, secret] {
        auto* job = keyed_job<QKeychain::WritePasswordJob>(service, key);
        job->setBinaryData(QByteArray::fromStdString(secret));
        return job;
      },
      limit_seconds_);
  if (!end.finished) return outcome(SecretProblem::NoAnswer);
  return read_error(end);
}

SecretRead SystemKeychain::read(const std::string& service, const std::string& key) {
  if (!has_application()) return {no_application(), {}};
  const JobEnd end = run_job(
      [service, key] { return keyed_job<QKeychain::ReadPasswordJob>(service, key); },
      limit_seconds_);
  if (!end.finished) return {outcome(SecretProblem::NoAnswer), {}};
  SecretRead result{read_error(end), {}};
  if (result.outcome.ok()) result.secret = end.data.toStdString();
  return result;
}

SecretOutcome SystemKeychain::remove(const std::string& service, const std::string& key) {
  if (!has_application()) return no_application();
  const JobEnd end = run_job(
      [service, key] { return keyed_job<QKeychain::DeletePasswordJob>(service, key); },
      limit_seconds_);
  if (!end.finished) return outcome(SecretProblem::NoAnswer);
  SecretOutcome result = read_error(end);
  if (result.problem == SecretProblem::NotFound) return {};
  return result;
}

SecretOutcome SystemKeychain::check() {
  // Writing is what a locked collection refuses (a lookup there may simply
  // find nothing), so the check writes an entry of its own and removes it.
  const std::string service = "org.lumivex.desktop.check";
  SecretOutcome stored = store(service, "check", "check");
  if (!stored.ok()) return stored;
  return remove(service, "check");
}

SecretStore& system_keychain() {
  static SystemKeychain keychain;
  return keychain;
}

SecretOutcome MemorySecretStore::problem_outcome() const { return outcome(problem_); }

SecretOutcome MemorySecretStore::store(const std::string& service, const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (problem_ != SecretProblem::None) return problem_outcome();
  secrets_[{service, key}] = secret;
  return {};
}

SecretRead MemorySecretStore::read(const std::string& service, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (problem_ != SecretProblem::None) return {problem_outcome(), {}};
  auto it = secrets_.find({service, key});
  if (it == secrets_.end()) return {{SecretProblem::NotFound, secret_problem_text(SecretProblem::NotFound)}, {}};
  return {{}, it->second};
}

SecretOutcome MemorySecretStore::remove(const std::string& service, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (problem_ != SecretProblem::None) return problem_outcome();
  secrets_.erase({service, key});
  return {};
}

SecretOutcome MemorySecretStore::check() {
  std::lock_guard lock(mutex_);
  return problem_outcome();
}

void MemorySecretStore::set_problem(SecretProblem problem) {
  std::lock_guard lock(mutex_);
  problem_ = problem;
}

}  // namespace lumivex
