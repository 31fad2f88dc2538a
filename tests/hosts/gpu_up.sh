#!/usr/bin/env bash
# Puts the stand-in nvidia-smi on the SSH test host's PATH (STATE_DIR/remote-bin),
# printing the recorded outputs of tests/fixtures/gpu/FIXTURE, where FIXTURE is
# LUMIVEX_GPU_FIXTURE when the session sets it, else the second argument
# (a100-pair when none is given). Run again to choose another fixture.
# Usage: gpu_up.sh STATE_DIR [FIXTURE]
set -euo pipefail
state=$(cd "${1:?state folder}" && pwd)
fallback=${2:-a100-pair}
fixtures=$(cd "$(dirname "$0")/../fixtures/gpu" && pwd)
[ -d "$fixtures/$fallback" ] || { echo "gpu_up.sh: no fixture $fallback" >&2; exit 2; }
mkdir -p "$state/remote-bin"
cat >"$state/remote-bin/nvidia-smi.new" <<SCRIPT
#!/bin/sh
exec "$fixtures/nvidia-smi" "$fixtures/\${LUMIVEX_GPU_FIXTURE:-$fallback}" "\$@"
SCRIPT
chmod +x "$state/remote-bin/nvidia-smi.new"
mv -f "$state/remote-bin/nvidia-smi.new" "$state/remote-bin/nvidia-smi"
