#!/bin/sh
# Fails when a file includes a folder above its own layer:
# base <- settings <- exec <- docker <- mlx <- commands <- app.
cd "$(dirname "$0")/.." && awk -v order="base settings exec docker mlx commands app" 'BEGIN{n=split(order,o," ");for(i=1;i<=n;i++)r[o[i]]=i} FNR==1{split(FILENAME,p,"/");me=r[p[1]]} match($0,/^#include "([a-z]+)\//){d=substr($0,11,RLENGTH-11);if(d in r&&r[d]>me){print FILENAME": "$0;bad=1}} END{exit bad}' base/* settings/* exec/* docker/* mlx/* commands/* app/*
