#!/usr/bin/env bash
# Removes the stand-in nvidia-smi of gpu_up.sh. Usage: gpu_down.sh STATE_DIR
state=${1:?state folder}
rm -f "$state/remote-bin/nvidia-smi"
exit 0
