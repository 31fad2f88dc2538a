#include "app/window.h"

#include <QAction>
#include <QApplication>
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

MainWindow::MainWindow(Bridge& bridge) {
  setObjectName(kWindowLabel);
  setWindowTitle(kProductName);
  setWindowIcon(QIcon(":/ui/icon.png"));
  resize(kWindowWidth, kWindowHeight);
  setMinimumSize(kWindowMinWidth, kWindowMinHeight);

  // An off-the-record profile of our own: nothing of the web engine is
  // written to disk, and the page's origin and guard apply to it alone.
  profile_ = new QWebEngineProfile(this);
  profile_->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile_));
  profile_->setUrlRequestInterceptor(new RequestGuard(profile_));

  QWebEngineScript script;
  script.setName("lumivex-bridge");
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);

  auto* view = new QWebEngineView(this);
  page_ = new AppPage(profile_, this);
  auto* channel = new QWebChannel(page_);
  channel->registerObject("lumivexBridge", &bridge);
  page_->setWebChannel(channel);
  view->setPage(page_);
  setCentralWidget(view);
  bridge.set_dialog_parent(this);

  auto* quit = new QAction(this);
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, qApp, &QApplication::quit);
  addAction(quit);

  page_->load(page_start_url());
}

MainWindow::~MainWindow() {
  // The page must go before the profile it was made from.
  delete page_;
}

}  // namespace lumivex
