#include "app/window_request_guard.h"

#include "app/scheme_handler.h"

namespace lumivex {

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  // data: images are allowed by the page's policy and never leave the process.
  if (is_page_url(url) || url.scheme() == QLatin1String("data")) return;
  info.block(true);
}

}  // namespace lumivex
