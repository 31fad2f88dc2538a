// The page's own origin: the URL scheme "lumivex" with the host "app", whose
// handler serves the page files compiled into the executable (HTML, CSS,
// JavaScript modules, PNG) and nothing else, so the page never loads from
// disk or the network. The build makes what it serves: the start document
// with its style sheets and image inlined and a modulepreload link for every
// file its script imports, and the modules bundled into a few files
// (ui/build/build_page.mjs).
//
// Thread-safety: register_page_scheme() before the QApplication exists; the
// handler lives on the GUI thread like the profile it is installed on.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace lumivex {

inline constexpr const char* kPageScheme = "lumivex";
inline constexpr const char* kPageHost = "app";

// Registers the page scheme with the web engine; must run before QApplication.
void register_page_scheme();

// The address of the page's start document.
QUrl page_start_url();

// Whether `url` is on the page's own origin.
bool is_page_url(const QUrl& url);

// "" when every page file is compiled in; otherwise the text naming the first missing one.
QString missing_page_file();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace lumivex
