"""Leiden on tarvik's shared-neighbour graph against Leiden on the graph
that sc.pp.neighbors makes, on a Gaussian mixture with known components.

    VENV/bin/python bench/python/scanpy_quality.py [--n 20000] [--seeds 0 1 2]

VENV has tarvik with its scanpy extra (pip install '.[scanpy]'). The points
are those of workloads.mixture_labelled (20 components in 30 dimensions);
sc.pp.neighbors with k = 15 (exact neighbours) makes the kNN graph once, and for each seed
Leiden (igraph's, resolution 1.0) runs on its connectivities and on
tarvik.scanpy.shared_neighbours' graph of the same kNN graph. Prints the
adjusted Rand index against the components for each seed, both means, and
whether tarvik's mean is at least that of sc.pp.neighbors less 0.02. Not
part of the test suite (a minute or two).
"""

import argparse
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import anndata  # noqa: E402
import scanpy as sc  # noqa: E402
from sklearn.metrics import adjusted_rand_score  # noqa: E402

import tarvik  # noqa: E402
import tarvik.scanpy  # noqa: E402
import workloads  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20_000)
    parser.add_argument("--dims", type=int, default=30)
    parser.add_argument("--components", type=int, default=20)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--resolution", type=float, default=1.0)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    options = parser.parse_args()

    points, labels = workloads.mixture_labelled(options.n, d=options.dims, components=options.components, seed=0)
    adata = anndata.AnnData(np.asarray(points, dtype=np.float32))
    started = time.perf_counter()
    # Exact neighbours (scikit-learn's): scanpy 1.11.5's default above 4,096
    # points (pynndescent) fails on PyPI's newest SciPy ("'csr_array' object
    # has no attribute 'getnnz'").
    sc.pp.neighbors(adata, n_neighbors=options.k, use_rep="X", random_state=0, transformer="sklearn")
    knn_seconds = time.perf_counter() - started
    started = time.perf_counter()
    tarvik.scanpy.shared_neighbours(adata, key_added="tarvik", workers=None)
    tarvik_seconds = time.perf_counter() - started
    print(f"{options.n} points, {options.dims} dimensions, {options.components} components, k = {options.k}: "
          f"sc.pp.neighbors {knn_seconds:.2f} s, tarvik.scanpy.shared_neighbours {tarvik_seconds:.2f} s")

    scores = {"neighbors": [], "tarvik": []}
    for seed in options.seeds:
        for key in scores:
            sc.tl.leiden(adata, resolution=options.resolution, random_state=seed, flavor="igraph",
                         n_iterations=2, directed=False, key_added=f"leiden_{key}", neighbors_key=key)
            found = adata.obs[f"leiden_{key}"]
            scores[key].append(adjusted_rand_score(labels, found))
        print(f"seed {seed}: ARI sc.pp.neighbors {scores['neighbors'][-1]:.4f} "
              f"({adata.obs['leiden_neighbors'].nunique()} clusters), tarvik {scores['tarvik'][-1]:.4f} "
              f"({adata.obs['leiden_tarvik'].nunique()} clusters)")
    mean = {key: float(np.mean(values)) for key, values in scores.items()}
    met = mean["tarvik"] >= mean["neighbors"] - 0.02
    print(f"mean ARI: sc.pp.neighbors + leiden {mean['neighbors']:.4f}, tarvik {mean['tarvik']:.4f}: "
          f"{'met' if met else 'NOT met'} (at least {mean['neighbors'] - 0.02:.4f})")


if __name__ == "__main__":
    main()
