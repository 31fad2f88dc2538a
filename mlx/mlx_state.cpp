#include "mlx/mlx_state.h"

namespace lumivex {

void mlx_exit_hook(AppState*) {}

}  // namespace lumivex
