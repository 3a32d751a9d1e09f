#!/usr/bin/env bash
# Builds the libraries and runs the example host on the karate-club network
# that ships in examples/ (or on the edge list given, "-" for standard
# input), printing the most similar pairs and the group means and writing
# the heatmap to similarity.svg (or the path after --svg). Needs CMake, make
# and a C++ compiler (scripts/require.sh); the tests are not configured.
#   scripts/example.sh [--names] [--svg OUT.svg] [EDGE_LIST | -]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/require.sh"
require "${example_packages[@]}"
cmake -S "$root" -B "$root/build/example" -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_INSTALL=OFF >/dev/null
cmake --build "$root/build/example" -j "$(nproc 2>/dev/null || echo 2)" --target similarity_demo >/dev/null
exec "$root/build/example/examples/similarity_demo" "$@"
