#include "app/bridge.h"

#include <QFile>
#include <QFileDialog>
#include <QMetaObject>
#include <QSaveFile>
#include <QTimer>

#include "commands/server_form.h"
#include "settings/settings_json.h"

namespace lumivex {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

// Answers are compact JSON; text that is not valid UTF-8 is replaced rather
// than failing the whole answer.
QString json_text(const Json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

QStringList Bridge::changes_in_flight() const {
  QStringList running;
  for (const auto& [label, count] : changes_in_flight_) {
    if (count > 0) running << label;
  }
  return running;
}

void Bridge::invoke(int id, const QString& command, const QString& args) {
  const std::string name = command.toStdString();
  Result<Json> decoded = parse_json_text(args.toStdString());
  if (!decoded) {
    answer(id, fail(ErrorCode::InvalidArguments, "Invalid arguments for command " + name + ": " + decoded.error()));
    return;
  }
  // The answer of a task command arrives on its worker thread; it is posted
  // to this object so that the page hears it on the GUI thread.
  const QString change = QString::fromStdString(table_.change_label(name, *decoded));
  if (!change.isEmpty()) ++changes_in_flight_[change];
  table_.dispatch(name, *decoded, [this, id, change](CommandResult result) {
    QMetaObject::invokeMethod(
        this,
        [this, id, change, result = std::move(result)] {
          if (!change.isEmpty()) --changes_in_flight_[change];
          answer(id, result);
        },
        Qt::QueuedConnection);
  });
}

void Bridge::openFile(int id, const QString& title, const QString& folder) {
  // The dialog runs its own event loop; start it from the event loop rather
  // than inside the channel's message delivery.
  QTimer::singleShot(0, this, [this, id, title, folder] {
    const QString start = QString::fromStdString(file_dialog_folder(folder.toStdString()));
    QFileDialog dialog(dialog_parent_, title, start);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Keys live in hidden folders and files (~/.ssh, .pem files elsewhere).
    dialog.setFilter(dialog.filter() | QDir::Hidden);
    QString path;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) path = dialog.selectedFiles().front();
    answer(id, path.isEmpty() ? CommandResult(Json(nullptr)) : CommandResult(Json(path.toStdString())));
  });
}

void Bridge::saveFile(int id, const QString& title, const QString& name, const QString& text) {
  QTimer::singleShot(0, this, [this, id, title, name, text] {
    const QString path = QFileDialog::getSaveFileName(dialog_parent_, title, name);
    if (path.isEmpty()) {
      answer(id, CommandResult(Json(nullptr)));
      return;
    }
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
      answer(id, fail("Failed to save " + path.toStdString() + ": " + file.errorString().toStdString()));
      return;
    }
    answer(id, CommandResult(Json(path.toStdString())));
  });
}

void Bridge::push(const std::string& name, const Json& payload) {
  QMetaObject::invokeMethod(
      this, [this, name = QString::fromStdString(name), text = json_text(payload)] { emit pushed(name, text); },
      Qt::QueuedConnection);
}

void Bridge::answer(int id, const CommandResult& result) {
  if (result) {
    emit answered(id, true, json_text(*result));
    return;
  }
  const Error& error = result.failure();
  Json rejection = Json::object();
  rejection["code"] = std::string(error_code_name(error.code));
  rejection["message"] = error.message;
  if (!error.field.empty()) rejection["field"] = error.field;
  emit answered(id, false, json_text(rejection));
}

QString bridge_script() {
  return "(function () {\n" + read_resource(":/qtwebchannel/qwebchannel.js") + "\n" +
         read_resource(":/bridge/bridge.js") + "\n})();\n";
}

}  // namespace lumivex
