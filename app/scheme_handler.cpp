#include "app/scheme_handler.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <algorithm>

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

// The modules `module` imports statically ("import ... from './x.js'" and
// "import './x.js'" at the start of a line), as resource paths below :/ui.
QStringList static_imports(const QString& module) {
  static const QRegularExpression statement(R"re(^import\s+(?:[^;'"]*?\sfrom\s*)?['"](\.\.?/[^'"]+)['"])re",
                                            QRegularExpression::MultilineOption);
  QFile file(":/ui/" + module);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(file.readAll());
  const QString folder = QFileInfo(module).path();
  QStringList out;
  for (auto it = statement.globalMatch(text); it.hasNext();) {
    out << QDir::cleanPath(folder + "/" + it.next().captured(1));
  }
  return out;
}

// `html` with each match of `pattern` replaced by what `replace` makes of the
// built-in file that the match's first group names. A match whose file cannot
// be read stays as it is (missing_page_file names it).
template <typename Replace>
QByteArray inline_files(const QByteArray& html, const QRegularExpression& pattern, Replace replace) {
  const QString text = QString::fromUtf8(html);
  QByteArray out;
  qsizetype done = 0;
  for (auto it = pattern.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    QFile file(":/ui/" + match.captured(1));
    if (!file.open(QIODevice::ReadOnly)) continue;
    out += text.mid(done, match.capturedStart() - done).toUtf8() + replace(file.readAll());
    done = match.capturedEnd();
  }
  return out + text.mid(done).toUtf8();
}

// `html` with each style sheet link replaced by the sheet's text in a <style>
// element in the same place, and each image of the page's own
// (src="NAME.png") given as a data: address: the page's look arrives with the
// document, so the first paint waits for no further request however many
// sheets there are, and the document's load for none of its images.
QByteArray inline_look(const QByteArray& html) {
  static const QRegularExpression link(R"re(<link rel="stylesheet" href="(css/[a-z0-9_]+\.css)">)re");
  static const QRegularExpression image(R"re(src="([a-z0-9_]+\.png)")re");
  const QByteArray styled =
      inline_files(html, link, [](const QByteArray& sheet) { return "<style>\n" + sheet + "</style>"; });
  return inline_files(styled, image, [](const QByteArray& png) {
    return "src=\"data:image/png;base64," + png.toBase64() + "\"";
  });
}

// The start document: its style sheets and images inlined, and a
// modulepreload link for every module that main.js imports, directly or not
// (main.js first), so that the engine asks for all of them at once instead of
// finding them level by level. Modules that main.js imports later with import() are
// not preloaded: they would compete with the first render.
const QByteArray& start_document() {
  static const QByteArray document = [] {
    QFile file(":/ui/index.html");
    QByteArray html = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QStringList modules{"js/main.js"};
    for (qsizetype i = 0; i < modules.size(); ++i) {
      for (const QString& module : static_imports(modules[i])) {
        if (!modules.contains(module)) modules << module;
      }
    }
    std::sort(modules.begin() + 1, modules.end());
    QByteArray links;
    for (const QString& module : modules) links += "<link rel=\"modulepreload\" href=\"" + module.toUtf8() + "\">\n";
    const qsizetype head_end = html.indexOf("</head>");
    if (head_end >= 0) html.insert(head_end, links);
    return inline_look(html);
  }();
  return document;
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
// it names (its style sheets, scripts and icon).
QString missing_page_file() {
  QFile index(":/ui/index.html");
  if (!index.open(QIODevice::ReadOnly)) return "the page file index.html is not built in";
  const QString html = QString::fromUtf8(index.readAll());
  static const QRegularExpression named(R"re((?:href|src)="([a-z0-9_./-]+)")re");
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
  if (file.resource == ":/ui/index.html") {
    auto* body = new QBuffer(job);  // owned by the job
    body->setData(start_document());
    body->open(QIODevice::ReadOnly);
    job->reply(file.mime, body);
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
