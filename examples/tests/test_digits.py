"""Smoke test of examples/digits_clusters.py: the clustering it prints and
the picture it writes. Needs scikit-learn, networkx, scipy and matplotlib,
and tarvik with its libraries (TARVIK_LIBRARY, or the checkout's build)."""

import functools
import os
import threading

import numpy as np
import pytest

import digits_clusters as example


@pytest.fixture(scope="module")
def digits():
    images, truth = example.load()
    indices = example.neighbour_indices(images)
    similarity = example.shared_neighbour_similarity(indices)
    return images, truth, indices, similarity


@pytest.fixture(scope="module")
def clustering(digits):
    return functools.lru_cache(maxsize=None)(lambda seed: example.louvain(digits[3], seed))


def test_graph(digits):
    images, truth, indices, similarity = digits
    n = images.shape[0]
    assert (n, example.NEIGHBOURS) == indices.shape == (1797, 15)
    assert (indices[:, 0] == np.arange(n)).all()  # each point its own nearest
    assert similarity.shape == (n, n)
    assert (similarity != similarity.T).nnz == 0
    assert similarity.diagonal().max() == 0.0
    # A pair of points with all 15 neighbours in common: 2k / (2k + 1), twice.
    assert similarity.max() == (30 / 31) * (30 / 31)


def test_neighbours_do_not_depend_on_threads(digits):
    # Ties at the 15th distance are common; BLAS's rounding varies with its
    # threads, so a search through it would pick other tied points.
    from threadpoolctl import threadpool_limits

    images, _, indices, _ = digits
    with threadpool_limits(limits=1):
        alone = example.neighbour_indices(images)
    assert (alone == indices).all()


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_adjusted_rand_index(digits, clustering, seed):
    truth = digits[1]
    labels = clustering(seed)
    assert labels.shape == truth.shape
    assert example.adjusted_rand(truth, labels) >= 0.8


def test_picture_replaces_the_file(digits, clustering, tmp_path):
    images, truth, _, similarity = digits
    labels = clustering(0)
    png = tmp_path / "digits.png"
    png.write_bytes(b"an older picture")
    figure = example.draw(images, truth, labels, similarity, example.adjusted_rand(truth, labels), 0)
    with example.Replacement(png) as stream:
        example.write_png(figure, stream)
    data = png.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    assert len(data) < 200_000
    assert [p.name for p in tmp_path.iterdir()] == ["digits.png"]  # no temporary left behind


def test_output_checked_before_any_work(tmp_path):
    for path in (tmp_path / "missing" / "digits.png", tmp_path):
        with pytest.raises(OSError):
            example.Replacement(path)
    assert list(tmp_path.iterdir()) == []


def test_failure_keeps_the_old_file(tmp_path):
    png = tmp_path / "digits.png"
    png.write_bytes(b"an older picture")
    with pytest.raises(RuntimeError):
        with example.Replacement(png) as stream:
            stream.write(b"half a picture")
            raise RuntimeError("drawing failed")
    assert png.read_bytes() == b"an older picture"
    assert [p.name for p in tmp_path.iterdir()] == ["digits.png"]


def test_fifo_written_in_place(tmp_path):
    fifo = tmp_path / "picture"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    with example.Replacement(fifo) as stream:
        stream.write(b"a picture")
    reader.join()
    assert received == [b"a picture"]
    assert fifo.is_fifo() and [p.name for p in tmp_path.iterdir()] == ["picture"]
