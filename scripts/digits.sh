#!/usr/bin/env bash
# Builds the two libraries and clusters scikit-learn's handwritten digits by
# their shared-neighbour similarity (examples/digits_clusters.py): prints the
# adjusted Rand index against the true digits and writes examples/digits.png
# (or the path after --png). Installs Debian's scikit-learn, matplotlib,
# networkx and SciPy as scripts/require.sh does for the other commands, and
# runs on Debian's interpreter, /usr/bin/python3, with python/ on PYTHONPATH.
#   scripts/digits.sh [--seed N] [--png OUT.png]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/require.sh"
require "${example_packages[@]}" python3-numpy python3-scipy python3-sklearn python3-matplotlib python3-networkx
build=$root/build/example
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF -DTARVIK_INSTALL=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tarvik tarvik_graph >/dev/null
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
export TARVIK_LIBRARY=$build/src/libtarvik.so.0 TARVIK_GRAPH_LIBRARY=$build/src/libtarvik_graph.so.0
exec /usr/bin/python3 "$root/examples/digits_clusters.py" "$@"
