#include "app/render_backend.h"

#include <sys/stat.h>

#include <optional>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSGRendererInterface>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include "settings/platform.h"

namespace lumivex {
namespace {

// True when the system's OpenGL renders in software.
bool opengl_in_software() {
  QOpenGLContext context;
  if (!context.create()) return false;
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return false;
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const QString renderer = QString::fromLatin1(name ? name : "");
  context.doneCurrent();
  return renderer.contains(QLatin1String("llvmpipe")) || renderer.contains(QLatin1String("softpipe")) ||
         renderer.contains(QLatin1String("Software Rasterizer"));
}

// The variables that change which OpenGL driver a process loads, or how.
constexpr const char* kDriverVariables[] = {
    "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE", "__GLX_VENDOR_LIBRARY_NAME",
    "__EGL_VENDOR_LIBRARY_FILENAMES", "DRI_PRIME", "LD_LIBRARY_PATH", "LD_PRELOAD", "QT_XCB_GL_INTEGRATION",
    "QT_OPENGL",
};

// Device, inode, size and change time of `path` (without following a
// link), or "" when it cannot be read.
QByteArray file_identity(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
#if defined(__APPLE__)
  const struct timespec changed = st.st_ctimespec;
#else
  const struct timespec changed = st.st_ctim;
#endif
  return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' +
         QByteArray::number(qlonglong(st.st_size)) + ':' + QByteArray::number(qlonglong(changed.tv_sec)) + '.' +
         QByteArray::number(qlonglong(changed.tv_nsec));
}

// The socket of the display server this process talks to: a local X
// display's socket, or the Wayland compositor's. "" for any other display
// (a remote X display, another platform), whose server cannot be told apart
// from the next one on the same name.
QString display_socket() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    static const QRegularExpression local(R"(^(?:unix)?:(\d+)(?:\.\d+)?$)");
    const QRegularExpressionMatch match = local.match(qEnvironmentVariable("DISPLAY"));
    return match.hasMatch() ? "/tmp/.X11-unix/X" + match.captured(1) : QString();
  }
  if (platform == QLatin1String("wayland")) {
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY", "wayland-0");
    if (name.startsWith('/')) return name;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.startsWith('/') ? runtime + "/" + name : QString();
  }
  return {};
}

// What the answer of opengl_in_software() depends on, hashed: the display
// server (its socket, made anew each time a server starts), the system's
// shared libraries (the loader's cache, rewritten whenever libraries such as
// a graphics driver are installed or updated) and the variables that pick a
// driver. Empty when the display server cannot be told apart: the answer is
// then asked for at every start.
QByteArray driver_key() {
  const QString socket = display_socket();
  if (socket.isEmpty()) return {};
  const QByteArray server = file_identity(socket);
  if (server.isEmpty()) return {};
  QByteArray key = QGuiApplication::platformName().toUtf8() + '\n' + socket.toUtf8() + '\n' + server + '\n' +
                   file_identity(QStringLiteral("/etc/ld.so.cache")) + '\n';
  for (const char* name : kDriverVariables) key += QByteArray(name) + '=' + qgetenv(name) + '\n';
  return QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
}

// The file that keeps the last answer: "<key>\n<software|opengl>\n".
QString answer_file() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty()) return {};
  return cache + "/" + kApplicationId + "/renderer";
}

constexpr char kSoftware[] = "software";
constexpr char kOpenGl[] = "opengl";

// The kept answer for `key`, or nothing when none is kept for it (no file,
// another key, anything unexpected in the file).
std::optional<bool> kept_answer(const QString& file, const QByteArray& key) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> lines = in.read(256).split('\n');
  if (lines.size() != 3 || lines[0] != key || !lines[2].isEmpty()) return std::nullopt;
  if (lines[1] == kSoftware) return true;
  if (lines[1] == kOpenGl) return false;
  return std::nullopt;
}

// Keeps `software` as the answer for `key`, whole or not at all: an answer
// lost only means that the next start asks again.
void keep_answer(const QString& file, const QByteArray& key, bool software) {
  if (!QDir().mkpath(QFileInfo(file).path())) return;
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(key + '\n' + (software ? kSoftware : kOpenGl) + '\n');
  out.commit();
}

// opengl_in_software(), answered from the last start's answer when the
// display server, the libraries and the driver variables are the same. Asking
// OpenGL makes a context, which costs several milliseconds of each start.
bool opengl_in_software_kept() {
  const QByteArray key = driver_key();
  const QString file = key.isEmpty() ? QString() : answer_file();
  if (file.isEmpty()) return opengl_in_software();
  if (std::optional<bool> kept = kept_answer(file, key)) return *kept;
  const bool software = opengl_in_software();
  keep_answer(file, key, software);
  return software;
}

}  // namespace

void choose_render_backend() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  if (opengl_in_software_kept()) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace lumivex
