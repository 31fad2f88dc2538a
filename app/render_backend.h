// Which renderer draws the window's web view. Qt Quick draws it with OpenGL
// by default. Where OpenGL itself runs in software (Mesa's llvmpipe or
// softpipe, as on a machine or virtual display without a GPU), every frame is
// then drawn by the CPU emulating a GPU, which costs several times what Qt
// Quick's own software renderer takes for the same pixels; there the
// software renderer is chosen. A user's QT_QUICK_BACKEND is left as it is.
#pragma once

namespace lumivex {

// Call after the application object exists and before the first window.
void choose_render_backend();

}  // namespace lumivex
