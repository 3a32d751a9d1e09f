#!/bin/sh
# Builds the R package's tarball from this tree and checks it, in build/r:
# the library's sources copied in (scripts/r_copy_sources.sh), `R CMD build`,
# then `R CMD check --no-manual` on the tarball, which installs it and runs
# its examples and testthat tests. The compile flags are checked as CRAN
# checks them (the per-instruction-set ones draw a NOTE). Fails on any ERROR
# or WARNING. Then the installed package's tests run again once per other
# instruction-set table this CPU has (TARVIK_ISA, scripts/isa_tables.sh).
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
# The installed package's tests again on every other table this CPU runs
# (the check ran on the table the process takes by itself); the package
# stops loading where TARVIK_ISA names a table it does not use. The files
# named here test what no table reaches (the Seurat glue against
# sparse_similarity on the same table, the C code's hold on R objects) and
# run on the first table only; any other file runs on every table.
best_only="seurat collector"
for name in $best_only; do
  [ -f "$root/r/tarvik/tests/testthat/test-$name.R" ] ||
    { echo "r_check.sh: tests/testthat/test-$name.R, named to run on one table only, is missing" >&2; exit 1; }
done
skip="^($(echo $best_only | tr ' ' '|'))\$"
best=$(sh "$root/scripts/isa_tables.sh" | head -n 1)
for table in $(sh "$root/scripts/isa_tables.sh" --missing); do
  echo "r_check.sh: the tests with TARVIK_ISA=$table: SKIPPED, this CPU cannot run $table"
done
for table in $(sh "$root/scripts/isa_tables.sh"); do
  [ "$table" != "${TARVIK_ISA:-$best}" ] || continue
  echo "r_check.sh: the tests with TARVIK_ISA=$table (all but: $best_only)"
  TARVIK_ISA=$table R_LIBS="$out/tarvik.Rcheck${R_LIBS:+:$R_LIBS}" Rscript -e \
    "testthat::test_dir('$root/r/tarvik/tests/testthat', filter = '$skip', invert = TRUE, package = 'tarvik', load_package = 'installed', stop_on_failure = TRUE)"
done
