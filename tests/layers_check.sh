#!/bin/sh
# Fails when a file includes a folder above its own layer, or a folder beside
# it on the same layer:
# base <- settings <- exec <- docker, gpu <- mlx <- commands <- app.
# Folders joined by "," in `order` share a layer (docker/ and gpu/ are both
# readers above exec/; neither includes the other).
cd "$(dirname "$0")/.." && awk -v order="base settings exec docker,gpu mlx commands app" '
  BEGIN { n = split(order, o, " "); for (i = 1; i <= n; i++) { m = split(o[i], f, ","); for (j = 1; j <= m; j++) r[f[j]] = i } }
  FNR == 1 { split(FILENAME, p, "/"); mine = p[1]; me = r[mine] }
  match($0, /^#include "([a-z]+)\//) {
    d = substr($0, 11, RLENGTH - 11)
    if (d in r && (r[d] > me || (r[d] == me && d != mine))) { print FILENAME ": " $0; bad = 1 }
  }
  END { exit bad }' base/* settings/* exec/* docker/* gpu/* mlx/* commands/* app/*
