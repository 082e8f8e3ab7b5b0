#!/bin/sh
# Reading speed of VCF and BCF input beside the .bed reader and beside a
# conversion with plink2, on one data set, single-threaded, and prints a
# table of medians (also written to OUT_DIR/vcf_read.md).
#
#   bench/vcf_read.sh [OUT_DIR [N_IND [N_SNP [RUNS]]]]
#
# OUT_DIR defaults to bench/out (not committed).  The fileset
# OUT_DIR/bench_<N_IND>x<N_SNP>.* is made by bench/make-data.R when missing
# (defaults: 1,500 individuals, 20,000 SNPs), then exported with plink2 as a
# bgzipped VCF and converted with bcftools to BCF, both indexed.  Each
# measurement is repeated RUNS times (default 3).  The installed package is
# taken from VORLAP_LIB (default build/Rlib, as `make install` leaves it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/out}
n_ind=${2:-1500}
n_snp=${3:-20000}
runs=${4:-3}
lib=${VORLAP_LIB:-$root/build/Rlib}

for tool in plink2 bcftools; do
  command -v $tool >/dev/null || { echo "$tool is not installed (make deps)" >&2; exit 1; }
done
mkdir -p "$out"
prefix=$out/bench_${n_ind}x${n_snp}
if [ ! -f "$prefix.bed" ]; then
  Rscript "$here/make-data.R" "$prefix" "$n_ind" "$n_snp" 1
fi
if [ ! -f "$prefix.bcf.csi" ]; then
  plink2 --bfile "$prefix" --export vcf bgz id-paste=iid --threads 1 \
    --out "$prefix" > /dev/null
  bcftools index -f -t "$prefix.vcf.gz"
  bcftools view -Ob -o "$prefix.bcf" "$prefix.vcf.gz"
  bcftools index -f "$prefix.bcf"
fi

R_LIBS=$lib Rscript "$here/vcf_read.R" "$prefix" "$runs" "$out/vcf_read.md"
