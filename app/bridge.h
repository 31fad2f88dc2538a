// Bridge: the native end of the page's `window.lumivex` interface, published
// to the page over QWebChannel.
//
// The page calls invoke(), openFile() or saveFile() with a call id; the answer comes back
// later as the signal answered(id, ok, payload): the answer's compact JSON
// text when ok, else that of the error {code, message, field?} (field only
// when the error names one; see base/error.h for the codes). Sync commands answer on the GUI thread at
// once; task commands run on workers and their answers are handed back to the
// GUI thread before they reach the page.
//
// Thread-safety: a Bridge lives on the GUI thread and its slots run there.
// Answers from worker threads are posted to it; it must outlive every command
// in flight (the application never destroys it before the process ends).
#pragma once

#include <map>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "commands/command_table.h"

namespace lumivex {

class Bridge : public QObject {
  Q_OBJECT
 public:
  explicit Bridge(CommandTable& table) : table_(table) {}

  // The window that owns the file dialog.
  void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }

  // The kinds of change to a server the page started that have not answered
  // yet, as their commands name them (Command::changes: "a model start" with
  // its image pull, "a model removal", "a container removal"); empty when
  // none runs.
  QStringList changes_in_flight() const;

 public slots:
  // Runs `command` with the JSON object text `args`; answers call `id`.
  void invoke(int id, const QString& command, const QString& args);
  // Asks the user for one existing file, starting in `folder` (a leading "~"
  // is the home folder; the home folder when empty or missing) with hidden
  // files shown; answers call `id` with its path or null.
  void openFile(int id, const QString& title, const QString& folder);
  // Asks the user where to save a file (suggesting `name`) and writes `text`
  // there whole (UTF-8, replacing the file only once all is written); answers
  // call `id` with the path, null when cancelled, or the error text. The page
  // can write only where the user chose in the native dialog.
  void saveFile(int id, const QString& title, const QString& name, const QString& text);

 public:
  // Sends the page the event `name` with `payload` (compact JSON); from any
  // thread: it reaches the page from the GUI thread, in the order sent.
  void push(const std::string& name, const Json& payload);

 signals:
  void answered(int id, bool ok, const QString& payload);
  // An event for the page's listeners of `name` (window.lumivex.on).
  void pushed(const QString& name, const QString& payload);

 private:
  void answer(int id, const CommandResult& result);

  CommandTable& table_;
  QPointer<QWidget> dialog_parent_;
  std::map<QString, int> changes_in_flight_;  // by how the quit question names them
};

// The script that defines `window.lumivex` in the page before its own script
// runs: QWebChannel's client and the Promise-based wrapper around Bridge.
QString bridge_script();

}  // namespace lumivex
