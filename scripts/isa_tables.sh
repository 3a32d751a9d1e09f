#!/bin/sh
# The instruction-set tables of the graph library that this CPU runs, best
# first (scalar always last), from what the kernel reports of the CPU: what
# a suite loops over to run once per table (TARVIK_ISA=<table>). With
# --missing, the tables built for this architecture that this CPU cannot run.
#   scripts/isa_tables.sh [--missing]
set -eu
flags=$(sed -n 's/^\(flags\|Features\)[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
has() {
  for flag in "$@"; do
    case " $flags " in *" $flag "*) ;; *) return 1 ;; esac
  done
}
missing=no
[ "${1:-}" != --missing ] || missing=yes
# A table, where the CPU has what it needs (or, with --missing, where not).
table() {
  name=$1
  shift
  if has "$@"; then
    [ $missing = yes ] || echo "$name"
  else
    [ $missing = no ] || echo "$name"
  fi
}
case $(uname -m) in
  x86_64)
    table avx512 avx512f avx512dq avx512bw avx512vl avx512_vpopcntdq popcnt
    table avx2 avx2 avx popcnt
    table x86_64_v2 sse4_2 popcnt
    ;;
  aarch64)
    table neon asimd
    ;;
esac
[ $missing = yes ] || echo scalar
