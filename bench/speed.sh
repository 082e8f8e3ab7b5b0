#!/bin/sh
# Times vorlap_scan() against plink1.9, whole processes from the .bed to the
# result, on for.exercise and on simulated 10,000 x 10,000 and 50,000 x 5,000
# filesets, on 1 and 8 threads, with the peak memory of each, and prints one
# table (also written to OUT_DIR/speed.md).
#
#   bench/speed.sh [OUT_DIR [RUNS [THREADS [CASES]]]]
#
# OUT_DIR (default bench/out, not committed) receives the simulated
# filesets, made there by plink1.9 --simulate when missing, and the runs'
# outputs.  RUNS: paired rounds of runs per case (default 3).  THREADS: the
# comma-separated thread counts (default 1,8).  CASES: comma-separated case
# ids of bench/speed.R to run only those.  The for.exercise fileset is
# VORLAP_FE (default /work/benchdata/fe, with fe.pheno beside it); the
# installed package is taken from VORLAP_LIB (default build/Rlib).
# VORLAP_RSCRIPT_FLAGS: options of the Rscript that runs vorlap_scan(), such
# as --default-packages=NULL (R started as the command line starts it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/out}
runs=${2:-3}
threads=${3:-1,8}
cases=${4:-}
lib=${VORLAP_LIB:-$root/build/Rlib}
fe=${VORLAP_FE:-/work/benchdata/fe}

for tool in plink1.9 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
mkdir -p "$out"
# (Written to the file first: a pipe into tee would hide a failed run.)
R_LIBS="$lib" Rscript "$here/speed.R" "$out" "$runs" "$fe" "$threads" "$cases" \
  > "$out/speed.md"
cat "$out/speed.md"
