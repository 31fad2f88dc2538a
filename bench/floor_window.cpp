// The smallest web engine window worth comparing the application against: one
// window whose page comes from its own URL scheme, is one line long, and makes
// one call over a QWebChannel bridge. When the answer arrives the page shows it
// in <p id="r">, which is how the benchmark sees that this window has booted.
//
// Runs until it is told to quit (SIGTERM ends it like any Qt program).
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

constexpr char kPage[] =
    "<!doctype html><title>floor</title><p id=r></p><script>new QWebChannel(qt.webChannelTransport,"
    "c=>c.objects.bridge.ping().then(v=>{document.getElementById('r').textContent=v}))</script>\n";

// Serves the one-line page for every path of the scheme.
class PageHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(kPage));
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
  }
};

// The one object the page can call.
class Bridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 public slots:
  QString ping() { return QStringLiteral("pong"); }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("floor");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication app(argc, argv);
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  PageHandler handler;
  profile->installUrlSchemeHandler("floor", &handler);

  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  view.setPage(page);

  QFile client(":/qtwebchannel/qwebchannel.js");
  client.open(QIODevice::ReadOnly);
  QWebEngineScript script;
  script.setName("qwebchannel");
  script.setSourceCode(QString::fromUtf8(client.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  page->scripts().insert(script);

  QWebChannel channel;
  Bridge bridge;
  channel.registerObject("bridge", &bridge);
  page->setWebChannel(&channel);

  view.resize(1180, 760);
  view.setWindowTitle("floor");
  view.setUrl(QUrl("floor://app/index.html"));
  view.show();
  return app.exec();
}

#include "floor_window.moc"
