#!/bin/sh
# Times vorlap against plink1.9 on the same PLINK fileset, single-threaded,
# in one run, and prints a table of medians and ratios (also written to
# OUT_DIR/vs_plink.md).
#
#   bench/vs_plink.sh [OUT_DIR [N_IND [N_SNP [RUNS]]]]
#
# OUT_DIR defaults to bench/out (not committed); the fileset
# OUT_DIR/bench_<N_IND>x<N_SNP>.* is made by bench/make-data.R when missing
# (defaults: 1,500 individuals, 20,000 SNPs).  Each measurement is repeated
# RUNS times (default 3).  The installed package is taken from VORLAP_LIB
# (default build/Rlib, as `make install` leaves it); the Google Benchmark
# binary from VORLAP_BENCH (default build/bench/vorlap_bench), whose
# fast-against-reference rows are skipped when it is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/out}
n_ind=${2:-1500}
n_snp=${3:-20000}
runs=${4:-3}
lib=${VORLAP_LIB:-$root/build/Rlib}
bench_bin=${VORLAP_BENCH:-$root/build/bench/vorlap_bench}

command -v plink1.9 >/dev/null || { echo "plink1.9 is not installed" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
mkdir -p "$out"
prefix=$out/bench_${n_ind}x${n_snp}
if [ ! -f "$prefix.bed" ]; then
  Rscript "$here/make-data.R" "$prefix" "$n_ind" "$n_snp" 1
fi

# Fast paths against the reference path, before R runs (the benchmark
# program starts an R of its own).
bench_csv=""
if [ -x "$bench_bin" ]; then
  bench_csv=$out/bench.csv
  "$bench_bin" --benchmark_filter='_main_block|_hist_count' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv > "$bench_csv" 2> /dev/null
fi

R_LIBS="$lib" Rscript "$here/vs_plink.R" "$prefix" "$out" "$runs" "$bench_csv" |
  tee "$out/vs_plink.md"
