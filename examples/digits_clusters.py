"""Clusters scikit-learn's 1,797 handwritten digits by shared neighbours.

    scripts/digits.sh [--seed N] [--png PATH]

Each 8 x 8 image is a point in 64 dimensions. Its 15 nearest neighbours, the
point itself first as scikit-learn returns them for its own training set,
are its neighbour set N(p) (tarvik.from_neighbours leaves p out of its
row, since the library counts every point as its own neighbour);
tarvik.sparse_similarity gives every pair that
shares a neighbour the similarity

    (2k / (2k + |N(p) \\ N(q)| + 1)) * (2k / (2k + |N(q) \\ N(p)| + 1)),

k = |N(p) & N(q)|, and networkx's Louvain communities on those weights are
the clusters. The adjusted Rand index against the true digits is printed,
and one PNG is written: the similarity ordered by cluster beside a few
digits of each cluster.

The kNN graph is not symmetrised: every N(p) then has exactly 15 members,
and every pair is weighed on the same scale. A + A.T would add to N(p)
every point that counts p among its own nearest, giving sets of 15 to 49
members (mean 20). Over Louvain seeds 0-19 and the three ways of breaking
ties among equally near points (scikit-learn's brute force, k-d tree and
ball tree), the index is 0.873-0.892 (mean 0.880) as it is, and never below
0.85; symmetrised its mean is about the same (0.880-0.885), but 4 of the 60
runs fall to 0.83.

Runs with python/ on PYTHONPATH and the libraries in the checkout's build
tree (as scripts/digits.sh does) or with tarvik installed.
"""

from __future__ import annotations

import argparse
import errno
import os
import pathlib
import sys
import time
from typing import Sequence

import numpy as np

NEIGHBOURS = 15
DEFAULT_PNG = pathlib.Path(__file__).resolve().parent / "digits.png"


def load():
    """The digits as (images 1797 x 64 float64, true digits 1797)."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    return digits.data, digits.target


def neighbour_indices(points: np.ndarray, k: int = NEIGHBOURS) -> np.ndarray:
    """Each point's k nearest points, itself included (it comes first,
    as scikit-learn returns the neighbours of its own training set).

    The pixels are integers, so many points lie at exactly the same
    distance, and the kth place is often a tie. scikit-learn's brute force
    (its choice in 64 dimensions) computes distances through BLAS, whose
    rounding, and so the choice among tied points, changes with the number
    of threads; the k-d tree computes each distance alone and picks the same
    points on any machine."""
    from sklearn.neighbors import NearestNeighbors

    search = NearestNeighbors(n_neighbors=k, algorithm="kd_tree").fit(points)
    return search.kneighbors(points, return_distance=False)


def shared_neighbour_similarity(indices: np.ndarray):
    """The similarity of the kNN graph as a scipy.sparse.csr_matrix: every
    pair that shares a neighbour, no diagonal."""
    import tarvik

    adjacency = tarvik.from_neighbours(indices)  # row p: p's neighbours; not symmetrised
    return tarvik.sparse_similarity(adjacency, workers=None)


def louvain(similarity, seed: int) -> np.ndarray:
    """networkx's Louvain communities on the similarity weights: a label
    for each point, the communities numbered by their lowest member."""
    import networkx as nx
    import scipy.sparse as sp

    upper = sp.triu(similarity, k=1).tocoo()  # the result is symmetric: each pair once
    graph = nx.Graph()
    graph.add_nodes_from(range(similarity.shape[0]))
    graph.add_weighted_edges_from(zip(upper.row.tolist(), upper.col.tolist(), upper.data.tolist()))
    communities = nx.community.louvain_communities(graph, weight="weight", seed=seed)
    labels = np.empty(similarity.shape[0], dtype=np.int64)
    for number, members in enumerate(sorted(communities, key=min)):
        labels[list(members)] = number
    return labels


def adjusted_rand(truth: np.ndarray, labels: np.ndarray) -> float:
    from sklearn.metrics import adjusted_rand_score

    return float(adjusted_rand_score(truth, labels))


def cluster_order(labels: np.ndarray, truth: np.ndarray) -> list:
    """The clusters by their commonest digit, then by size (largest first)."""
    clusters = np.unique(labels)

    def key(c):
        digits = truth[labels == c]
        return (np.bincount(digits).argmax(), -digits.size, c)

    return sorted(clusters.tolist(), key=key)


def mosaic(images: np.ndarray, rows: Sequence[np.ndarray], columns: int) -> np.ndarray:
    """The 8 x 8 images of each row's points side by side, one row of
    images per entry of `rows`, NaN between them and in empty places."""
    cell = 9  # an image and a gap
    tiles = np.full((len(rows) * cell - 1, columns * cell - 1), np.nan)
    for row, points in enumerate(rows):
        for column, point in enumerate(points[:columns]):
            tiles[row * cell:row * cell + 8, column * cell:column * cell + 8] = images[point].reshape(8, 8)
    return tiles


def draw(images: np.ndarray, truth: np.ndarray, labels: np.ndarray, similarity, ari: float, seed: int,
         per_cluster: int = 8):
    """The picture as a matplotlib figure: the similarity with rows and
    columns ordered by cluster (within one, by true digit), beside
    `per_cluster` digits drawn at random from each cluster."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import PowerNorm

    clusters = cluster_order(labels, truth)
    rank = np.empty(labels.max() + 1, dtype=np.int64)
    rank[clusters] = np.arange(len(clusters))
    order = np.lexsort((np.arange(labels.size), truth, rank[labels]))
    members = [np.flatnonzero(labels == c) for c in clusters]
    edges = np.cumsum([m.size for m in members])[:-1] - 0.5

    figure, (matrix, samples) = plt.subplots(1, 2, figsize=(10, 5.6), dpi=80,
                                             gridspec_kw={"width_ratios": [1, 0.85], "wspace": 0.25})
    figure.subplots_adjust(left=0.02, right=0.99, top=0.88, bottom=0.03)
    matrix.imshow(similarity[order][:, order].toarray(), cmap="Blues", norm=PowerNorm(0.3, vmin=0.0, vmax=1.0),
                  interpolation="antialiased")
    for edge in edges:
        matrix.axhline(edge, color="#d8453b", linewidth=0.6)
        matrix.axvline(edge, color="#d8453b", linewidth=0.6)
    matrix.set_xticks([])
    matrix.set_yticks([])
    matrix.set_title("shared-neighbour similarity, ordered by cluster", fontsize=10)

    rng = np.random.default_rng(seed)
    shown = [rng.choice(m, size=min(per_cluster, m.size), replace=False) for m in members]
    samples.imshow(mosaic(images, shown, per_cluster), cmap="gray_r", interpolation="nearest")
    samples.set_xticks([])
    captions = []
    for m in members:
        counts = np.bincount(truth[m], minlength=10)
        common = int(counts.argmax())
        captions.append(f"{m.size} points, {100 * counts[common] / m.size:.0f}% {common}s")
    samples.set_yticks(np.arange(len(members)) * 9 + 3.5, captions, fontsize=8)
    samples.tick_params(length=0)
    for side in samples.spines.values():
        side.set_visible(False)
    samples.set_title(f"{per_cluster} digits from each cluster", fontsize=10)
    figure.suptitle(f"{labels.size} handwritten digits, {NEIGHBOURS}-nearest-neighbour graph, Louvain "
                    f"(seed {seed}): {len(clusters)} clusters, adjusted Rand index {ari:.3f}", fontsize=11)
    return figure


class Replacement:
    """The output file, opened at once, so that a path that cannot be
    written fails before any work. A regular or missing file is written as a
    new file beside it and renamed over it when the `with` block completes
    (removed instead if the block fails), so that no half-written picture
    is ever left; a device or FIFO (/dev/null) is written directly."""

    def __init__(self, path: pathlib.Path):
        self.path = pathlib.Path(path)
        if self.path.is_dir():
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(self.path))
        direct = self.path.exists() and not self.path.is_file()
        self.temporary = None if direct else self.path.with_name(f".{self.path.name}.{os.getpid()}.tmp")
        self.stream = open(self.path if direct else self.temporary, "wb" if direct else "xb")

    def __enter__(self):
        return self.stream

    def __exit__(self, kind, value, traceback) -> None:
        try:
            self.stream.close()
            if kind is None and self.temporary is not None:
                os.replace(self.temporary, self.path)
        finally:
            if self.temporary is not None and self.temporary.exists():
                self.temporary.unlink()


def write_png(figure, stream) -> None:
    import matplotlib.pyplot as plt

    try:
        figure.savefig(stream, format="png", dpi=80, pil_kwargs={"optimize": True})
    finally:
        plt.close(figure)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0, help="the seed of the Louvain method (default 0)")
    parser.add_argument("--png", type=str, default=str(DEFAULT_PNG),
                        help=f"where to write the picture (default {DEFAULT_PNG})")
    arguments = parser.parse_args(argv)
    if not str(arguments.png):
        parser.error("--png: the path is empty")

    started = time.perf_counter()
    try:
        output = Replacement(arguments.png)
    except OSError as error:
        parser.error(f"cannot write {arguments.png}: {error.strerror or error}")
    with output as stream:
        images, truth = load()
        similarity = shared_neighbour_similarity(neighbour_indices(images))
        labels = louvain(similarity, arguments.seed)
        ari = adjusted_rand(truth, labels)
        print(f"{images.shape[0]} digits, {NEIGHBOURS} nearest neighbours, {similarity.nnz // 2} similar pairs, "
              f"{np.unique(labels).size} clusters (Louvain, seed {arguments.seed})")
        print(f"adjusted Rand index against the true digits: {ari:.4f}")
        write_png(draw(images, truth, labels, similarity, ari, arguments.seed), stream)
    print(f"wrote {arguments.png} in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
