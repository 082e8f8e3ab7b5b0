#!/bin/sh
# Parallel scan benchmark: installs the package into build/Rlib (unless
# RLIB names a library that has it) and runs bench/parallel.R, which prints
# wall times and speed-ups at 1, 2, 4 and 8 workers beside plink1.9.
#   bench/parallel.sh [OUT_DIR]        (settings: see bench/parallel.R)
set -e
cd "$(dirname "$0")/.."
if [ -z "$RLIB" ]; then
  make install >/dev/null
  RLIB="$(pwd)/build/Rlib"
fi
R_LIBS="$RLIB" exec Rscript bench/parallel.R "$@"
