#!/usr/bin/env bash
# Builds the library and runs the example host on the karate-club network
# that ships in examples/ (or on the edge list given as the first argument),
# printing the most similar pairs and the faction means and writing the
# heatmap to similarity.svg (or the path after --svg).
#   scripts/example.sh [EDGE_LIST] [--svg OUT.svg]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j "$(nproc 2>/dev/null || echo 2)" --target similarity_demo >/dev/null
exec "$root/build/release/examples/similarity_demo" "$@"
