# Floating point is part of the library's contract: results are fixed to the
# last bit by the order of operations in the source. No contraction into FMA,
# no reassociation, and the caller's rounding mode must be honoured at run time.
set(TARVIK_FP_FLAGS -ffp-contract=off -frounding-math -fno-fast-math)
