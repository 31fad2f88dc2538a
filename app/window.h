// Layer app/, the top: the window, the page bridge and start-up only; every
// command lives in commands/.
//
// MainWindow: the one application window, "main", showing the built-in page
// in a web view of the engine's off-the-record profile, the bridge published to it and
// the page's alert and confirm answered by native message boxes. Quitting
// while the bridge runs a change on a server asks for confirmation.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace lumivex {

class Bridge;

// The window's fixed configuration.
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kProductName = "Lumivex";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;

// The page of the window: stays on the application's own origin and answers
// the page's JavaScript dialogs with native message boxes.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QWidget* dialog_parent);

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& message) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& fallback,
                        QString* result) override;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  QWidget* dialog_parent_;
};

// The web view of the window. It behaves as part of an application, not a
// browser: its context menu offers only the editing entries (cut, copy,
// paste, select all) where text is editable or selected, and nothing
// elsewhere (no reload, back, save or page source).
class AppView : public QWebEngineView {
  Q_OBJECT
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window around `bridge`, which must outlive it.
  explicit MainWindow(Bridge& bridge);
  ~MainWindow() override;

  // Shows the window in front of others and gives it the input focus.
  void bring_to_front();

 protected:
  // Closing (also by Quit) while a model start, removal or pull runs asks first.
  void closeEvent(QCloseEvent* event) override;

 private:
  Bridge& bridge_;
  QWebEngineProfile* profile_;
  AppPage* page_;
};

}  // namespace lumivex
