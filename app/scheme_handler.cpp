#include "app/scheme_handler.h"

#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace lumivex {

namespace {

struct PageFile {
  const char* path;
  const char* mime;
};

// The whole page: nothing outside this list is ever served.
constexpr PageFile kPageFiles[] = {
    {"/index.html", "text/html"},
    {"/styles.css", "text/css"},
    {"/app.js", "text/javascript"},
    {"/icon.png", "image/png"},
};

const PageFile* page_file_for(const QUrl& url) {
  if (!is_page_url(url)) return nullptr;
  QString path = url.path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  for (const PageFile& file : kPageFiles) {
    if (path == QLatin1String(file.path)) return &file;
  }
  return nullptr;
}

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_start_url() { return QUrl(QString("%1://%2/index.html").arg(kPageScheme, kPageHost)); }

bool is_page_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost) &&
         url.userInfo().isEmpty() && url.port() == -1;
}

QString missing_page_file() {
  for (const PageFile& file : kPageFiles) {
    QString resource = QString(":/ui") + file.path;
    if (!QFile::exists(resource)) return QString("the page file %1 is not built in").arg(file.path + 1);
  }
  return QString();
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const PageFile* file = page_file_for(job->requestUrl());
  if (!file || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QFile(QString(":/ui") + file->path, job);  // owned by the job
  if (!body->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(file->mime, body);
}

}  // namespace lumivex
