#!/usr/bin/env bash
# Puts the stand-in nvidia-smi on the SSH test host's PATH (STATE_DIR/remote-bin),
# printing the recorded outputs of tests/fixtures/gpu/FIXTURE, where FIXTURE is
# LUMIVEX_GPU_FIXTURE when the session sets it and a100-pair otherwise.
# Usage: gpu_up.sh STATE_DIR
set -euo pipefail
state=$(cd "${1:?state folder}" && pwd)
fixtures=$(cd "$(dirname "$0")/../fixtures/gpu" && pwd)
mkdir -p "$state/remote-bin"
cat >"$state/remote-bin/nvidia-smi" <<SCRIPT
#!/bin/sh
exec "$fixtures/nvidia-smi" "$fixtures/\${LUMIVEX_GPU_FIXTURE:-a100-pair}" "\$@"
SCRIPT
chmod +x "$state/remote-bin/nvidia-smi"
