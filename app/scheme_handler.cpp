#include "app/scheme_handler.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace lumivex {

namespace {

struct MimeType {
  const char* suffix;
  const char* mime;
};

// The kinds of file the page is made of; every other name is refused.
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".png", "image/png"},
};

const char* mime_for(const QString& path) {
  for (const MimeType& type : kMimeTypes) {
    if (path.endsWith(QLatin1String(type.suffix))) return type.mime;
  }
  return nullptr;
}

// Whether `path` names a file by plain segments: no empty, "." or ".."
// segment, and only letters, digits, "_", "-" and ".".
bool plain_path(const QString& path) {
  if (!path.startsWith('/')) return false;
  const QStringList segments = path.mid(1).split('/');
  for (const QString& segment : segments) {
    if (segment.isEmpty() || segment == "." || segment == "..") return false;
    for (QChar c : segment) {
      if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-' && c != '.') return false;
    }
  }
  return true;
}

struct PageFile {
  QString resource;
  const char* mime = nullptr;
};

// The built-in file a page address names: a file compiled in under the page's
// resource folder (the build lists each one) whose kind is known.
PageFile page_file_for(const QUrl& url) {
  if (!is_page_url(url)) return {};
  QString path = url.path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  const char* mime = mime_for(path);
  if (!mime || !plain_path(path)) return {};
  QString resource = QString(":/ui") + path;
  if (!QFileInfo(resource).isFile()) return {};
  return {resource, mime};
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

// The files the page cannot start without: the start document and every file
// it names (its scripts and the modules it preloads).
QString missing_page_file() {
  QFile index(":/ui/index.html");
  if (!index.open(QIODevice::ReadOnly)) return "the page file index.html is not built in";
  const QString html = QString::fromUtf8(index.readAll());
  static const QRegularExpression named(R"re((?:href|src)="([A-Za-z0-9_./-]+)")re");
  for (auto it = named.globalMatch(html); it.hasNext();) {
    const QString path = it.next().captured(1);
    if (!QFile::exists(":/ui/" + path)) return QString("the page file %1 is not built in").arg(path);
  }
  return QString();
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const PageFile file = page_file_for(job->requestUrl());
  if (!file.mime || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QFile(file.resource, job);  // owned by the job
  if (!body->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(file.mime, body);
}

}  // namespace lumivex
