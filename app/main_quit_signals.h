// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the event loop, so
// that the exit hook runs when the session ends or the user interrupts.
//
// Thread-safety: install once from the GUI thread after the QApplication exists.
#pragma once

namespace lumivex {

// Installs the handlers; returns false when the notification pipe cannot be made.
bool install_quit_signals();

}  // namespace lumivex
