#include "app/window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QWebEngineContextMenuRequest>
#include <QIcon>
#include <QKeySequence>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/bridge.h"
#include "app/scheme_handler.h"
#include "app/window_request_guard.h"

namespace lumivex {

AppPage::AppPage(QWebEngineProfile* profile, QWidget* dialog_parent)
    : QWebEnginePage(profile, dialog_parent), dialog_parent_(dialog_parent) {}

void AppPage::javaScriptAlert(const QUrl&, const QString& message) {
  QMessageBox::information(dialog_parent_, kProductName, message);
}

bool AppPage::javaScriptConfirm(const QUrl&, const QString& message) {
  return QMessageBox::question(dialog_parent_, kProductName, message, QMessageBox::Ok | QMessageBox::Cancel,
                               QMessageBox::Ok) == QMessageBox::Ok;
}

bool AppPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) {
  return false;  // only alert and confirm are offered to the page
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return is_page_url(url);
}

void AppView::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
  if (!request) return;
  const bool editable = request->isContentEditable();
  const bool selected = !request->selectedText().isEmpty();
  if (!editable && !selected) return;
  using Request = QWebEngineContextMenuRequest;
  struct Entry {
    QWebEnginePage::WebAction action;
    Request::EditFlag allowed;
    bool editing_only;
  };
  static constexpr Entry kEntries[] = {
      {QWebEnginePage::Cut, Request::CanCut, true},
      {QWebEnginePage::Copy, Request::CanCopy, false},
      {QWebEnginePage::Paste, Request::CanPaste, true},
      {QWebEnginePage::SelectAll, Request::CanSelectAll, false},
  };
  auto* menu = new QMenu(this);
  menu->setObjectName("editMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const Entry& entry : kEntries) {
    if (entry.editing_only && !editable) continue;
    QAction* item = menu->addAction(page()->action(entry.action)->text());
    // What the engine allows at the clicked place, not the actions' last state.
    item->setEnabled(request->editFlags().testFlag(entry.allowed));
    connect(item, &QAction::triggered, page(), [page = page(), action = entry.action] { page->triggerAction(action); });
  }
  menu->popup(event->globalPos());
}

MainWindow::MainWindow(Bridge& bridge) : bridge_(bridge) {
  setObjectName(kWindowLabel);
  setWindowTitle(kProductName);
  setWindowIcon(QIcon(":/ui/icon.png"));
  resize(kWindowWidth, kWindowHeight);
  setMinimumSize(kWindowMinWidth, kWindowMinHeight);

  // The engine's default profile, which is off-the-record: nothing of the
  // web engine is written to disk. It is the only profile the process uses,
  // so the page's origin and guard apply to everything the engine loads. A
  // profile made here would be a second one beside the default, which the
  // engine sets up anyway: about 120 ms more before the page starts loading.
  // Should the default ever keep data on disk, the window makes its own.
  profile_ = QWebEngineProfile::defaultProfile();
  if (!profile_->isOffTheRecord()) profile_ = new QWebEngineProfile(this);
  profile_->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile_));
  profile_->setUrlRequestInterceptor(new RequestGuard(profile_));

  QWebEngineScript script;
  script.setName("lumivex-bridge");
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);

  auto* view = new AppView(this);
  page_ = new AppPage(profile_, this);
  auto* channel = new QWebChannel(page_);
  channel->registerObject("lumivexBridge", &bridge);
  page_->setWebChannel(channel);
  view->setPage(page_);
  setCentralWidget(view);
  bridge.set_dialog_parent(this);

  auto* quit = new QAction(this);
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, this, &QWidget::close);
  addAction(quit);

  page_->load(page_start_url());
}

void MainWindow::bring_to_front() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  const QStringList running = bridge_.changes_in_flight();
  if (!running.isEmpty()) {
    QString what = running.join(" and ");
    what[0] = what[0].toUpper();
    const QString text = running.size() == 1 ? "%1 is still running. Quitting now stops it part-way."
                                             : "%1 are still running. Quitting now stops them part-way.";
    QMessageBox box(QMessageBox::Warning, kProductName, text.arg(what), QMessageBox::NoButton, this);
    box.setInformativeText("Quit anyway?");
    QPushButton* quit = box.addButton("&Quit", QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(stay);
    box.setEscapeButton(stay);
    box.exec();
    if (box.clickedButton() != quit) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

MainWindow::~MainWindow() {
  // The page must go before the profile it was made from.
  delete page_;
}

}  // namespace lumivex
