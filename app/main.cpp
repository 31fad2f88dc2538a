// Start-up of the desktop application: build the shell (page scheme, Qt
// application, built-in page), run the setup step, open the window, and run
// the exit hook when the application quits.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageLogContext>

#include "app/bridge.h"
#include "commands/command_table.h"
#include "app/main_quit_signals.h"
#include "app/render_backend.h"
#include "app/scheme_handler.h"
#include "app/single_instance.h"
#include "commands/startup.h"
#include "app/window.h"
#include "base/version.h"
#include "exec/shell_runner.h"
#include "mlx/mlx_state.h"
#include "settings/platform.h"

namespace {

QtMessageHandler default_message_handler = nullptr;

// While the shell is being built, a fatal Qt error (no display, no platform
// plugin) ends the process with the build failure message instead of a crash.
void build_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "error while building Lumivex: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (default_message_handler) default_message_handler(type, context, message);
}

#ifdef LUMIVEX_TEST_LOCAL_MLX
// Test build only: local servers are served by MLX on any host, so that the
// MLX server's end at exit is checked against the real window.
void serve_local_with_mlx(lumivex::PlatformInfo& platform) { platform.localUsesMlx = true; }
constexpr void (*kAdjustPlatform)(lumivex::PlatformInfo&) = serve_local_with_mlx;
#else
constexpr void (*kAdjustPlatform)(lumivex::PlatformInfo&) = nullptr;
#endif

[[noreturn]] void stop(const char* prefix, const QString& text) {
  std::fprintf(stderr, "%s: %s\n", prefix, text.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumivex;

  // Build the shell.
  default_message_handler = qInstallMessageHandler(build_message_handler);
  register_page_scheme();
  QApplication::setApplicationName(kProductName);
  QApplication::setApplicationVersion(QString::fromUtf8(product_version()));
  QApplication::setDesktopFileName(kApplicationId);
  QApplication app(argc, argv);
  choose_render_backend();
  if (QString missing = missing_page_file(); !missing.isEmpty()) stop("error while building Lumivex", missing);
  qInstallMessageHandler(default_message_handler);

  // Setup: nothing is served before the shared state and commands exist.
  // State, table and bridge are never destroyed: a task command may still be
  // running on a worker when the process ends.
  // One instance per user: a second start brings the running window to the
  // front and ends here, before it reads or writes anything.
  const Result<std::string> config_dir = config_dir_from_environment();
  std::unique_ptr<SingleInstance> instance;
  if (config_dir) {
    QString why;
    switch (SingleInstance::claim(QString::fromStdString(*config_dir), &instance, &why)) {
      case SingleInstance::Claim::Running:
        return 0;
      case SingleInstance::Claim::Unavailable:
        std::fprintf(stderr, "Lumivex runs without the one-instance check: %s\n", why.toLocal8Bit().constData());
        break;
      case SingleInstance::Claim::Primary:
        break;
    }
  }

  Result<std::unique_ptr<AppState>> setup = setup_app_state(config_dir, kAdjustPlatform);
  if (!setup) stop("Lumivex could not start", QString::fromStdString(setup.error()));
  AppState* state = setup->release();
  // An API key goes from the keychain to the clipboard on the GUI thread,
  // never through the page.
  state->put_on_clipboard = [&app](const std::string& text) {
    QMetaObject::invokeMethod(
        &app, [copy = QString::fromStdString(text)] { QGuiApplication::clipboard()->setText(copy); },
        Qt::QueuedConnection);
  };
  auto* table = new CommandTable(*state);
  register_all_commands(*table);
  auto* bridge = new Bridge(*table);
  state->push_event = [bridge](const std::string& name, const Json& payload) { bridge->push(name, payload); };

  // Exit hook: end a recorded MLX server, the port forwards (signalled, not
  // waited for) and every script still running.
  // The SSH masters close first: from then on no remote run starts (a run
  // waiting for a master that the kill ends would otherwise connect on its
  // own), and the kill then ends every run still in progress.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [state] {
    mlx_exit_hook(state);
    state->port_forwards.stop_all();
    state->ssh_connections.close_all();
    kill_all_script_children();
  });
  install_quit_signals();

  auto window = std::make_unique<MainWindow>(*bridge);
  if (instance) {
    QObject::connect(instance.get(), &SingleInstance::activation_requested, window.get(),
                     &MainWindow::bring_to_front);
  }
  window->show();
  int code = app.exec();
  window.reset();
  // Workers may still hold the shared state; end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
