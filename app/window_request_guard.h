// Refuses every request of the page's profile that leaves the page's own
// origin (network, local files, Qt resources), so the page loads only the
// built-in files even where its content security policy would not reach.
//
// Thread-safety: the web engine calls interceptRequest() on its IO thread; the
// guard holds no state.
#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace lumivex {

class RequestGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace lumivex
