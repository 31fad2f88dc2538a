#include "app/render_backend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>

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

}  // namespace

void choose_render_backend() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  if (opengl_in_software()) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace lumivex
