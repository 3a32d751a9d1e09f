#!/bin/sh
# Builds the R package's tarball from this tree and checks it, in build/r:
# the library's sources copied in (scripts/r_copy_sources.sh), `R CMD build`,
# then `R CMD check --no-manual` on the tarball, which installs it and runs
# its examples and testthat tests. The compile flags are checked as CRAN
# checks them (the per-instruction-set ones draw a NOTE). Fails on any ERROR
# or WARNING.
#   scripts/r_check.sh
set -eu
# R CMD check reads the package's UTF-8 files in a UTF-8 locale. Where the
# caller's is not one (LANG unset, as in a fresh container or under cron) it
# tries en_US.UTF-8, which a fresh system lacks, and warns; C.UTF-8 is part
# of the C library on every current Debian.
case $(locale charmap 2>/dev/null) in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/r
jobs=$(nproc 2>/dev/null || echo 2)
sh "$root/scripts/r_copy_sources.sh" "$root/r/tarvik"
mkdir -p "$out"
cd "$out"
rm -rf tarvik.Rcheck tarvik_*.tar.gz
R CMD build --no-manual "$root/r/tarvik"
tarball=$(ls tarvik_*.tar.gz)
# Seurat and SeuratObject are suggested: where they are not installed, their
# tests are skipped (and listed below) instead of the check stopping.
MAKEFLAGS="-j$jobs" _R_CHECK_COMPILATION_FLAGS_=true _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --no-manual "$tarball" || {
  tail -n 60 tarvik.Rcheck/00check.log >&2 || true
  exit 1
}
status=$(sed -n 's/^Status: //p' tarvik.Rcheck/00check.log)
case $status in
  *ERROR* | *WARNING*)
    echo "r_check.sh: R CMD check: $status" >&2
    exit 1
    ;;
esac
skips=$(sed -n '/Skipped tests/,/^══/p' tarvik.Rcheck/tests/testthat.Rout 2>/dev/null | grep '^•' || true)
[ -z "$skips" ] || printf 'r_check.sh: tests skipped:\n%s\n' "$skips"
echo "r_check.sh: R CMD check: $status ($out/$tarball)"
