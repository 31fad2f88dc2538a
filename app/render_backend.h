// Which renderer draws the window's web view. Qt Quick draws it with OpenGL
// by default. Where OpenGL itself runs in software (Mesa's llvmpipe or
// softpipe, as on a machine or virtual display without a GPU), every frame is
// then drawn by the CPU emulating a GPU, which costs several times what Qt
// Quick's own software renderer takes for the same pixels; there the
// software renderer is chosen. A user's QT_QUICK_BACKEND is left as it is.
// Asking OpenGL which renderer it has makes a context (several milliseconds),
// so the answer is kept in the user's cache folder for the next start on the
// same display server with the same libraries and driver variables.
#pragma once

namespace lumivex {

// Call after the application object exists and before the first window.
void choose_render_backend();

}  // namespace lumivex
