"""tarvik.dask on a LocalCluster of worker processes, against the export
bit for bit: every block size, filters, dense blocks, one broadcast per
graph and one handle per worker, the caller's rounding on the workers, and
the release of a scattered graph. Run with --dask."""

import gc
import os
import pathlib
import runpy
import subprocess
import sys
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tarvik
from graphs import GRAPHS, assert_same_csr, bits, reference, sparse_reference
from test_graph_similarity import rounding

distributed = pytest.importorskip("distributed")
import tarvik.dask  # noqa: E402  (after the skip: needs distributed)

pytestmark = [pytest.mark.dask, pytest.mark.filterwarnings("ignore::DeprecationWarning")]


@pytest.fixture(scope="module")
def client():
    # Two worker processes of two threads each, on the loopback only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        yield client


CASES = ["power_law", "messy_csr", "half_dense", "directed", "star"]


@pytest.fixture(scope="module", params=CASES)
def case(request):
    adjacency = GRAPHS[request.param](4)
    return adjacency, reference(adjacency)


@pytest.mark.parametrize("rows_per_block", [None, 7, 1000])
def test_sparse_similarity_on_the_cluster_is_the_exports(client, case, rows_per_block):
    adjacency, want = case
    n = want.shape[0]
    with tarvik.dask.scatter_graph(adjacency, client=client) as graph:
        for top_k, min_value in [(None, None), (3, None), (None, 0.3), (2, 0.1), (0, None)]:
            got = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=rows_per_block,
                                                top_k=top_k, min_value=min_value)
            assert_same_csr(got, *sparse_reference(want, 0, n, top_k, min_value), (n, n))


def test_blocks_of_one_row(client):
    adjacency = GRAPHS["messy_csr"](4)
    want = reference(adjacency)
    n = want.shape[0]
    got = tarvik.dask.sparse_similarity(adjacency, client=client, rows_per_block=1, top_k=2, min_value=0.1)
    assert_same_csr(got, *sparse_reference(want, 0, n, 2, 0.1), (n, n))


def test_blocks_cover_the_rows_in_order_and_dense_blocks_are_the_exports(client, case):
    adjacency, want = case
    n = want.shape[0]
    for rows_per_block in (None, 13):
        blocks = tarvik.dask.similarity_blocks(adjacency, client=client, dense=True, rows_per_block=rows_per_block)
        assert [r0 for r0, _, _ in blocks][0] == 0 and blocks[-1][1] == n
        assert all(a[1] == b[0] for a, b in zip(blocks, blocks[1:]))
        dense = np.vstack([future.result() for _, _, future in blocks])
        assert np.array_equal(bits(dense), bits(want))
    sparse_blocks = tarvik.dask.similarity_blocks(adjacency, client=client, top_k=4)
    for r0, r1, future in sparse_blocks:
        assert_same_csr(future.result(), *sparse_reference(want, r0, r1, 4), (r1 - r0, n))


def test_balanced_blocks_follow_the_work_not_the_rows(client):
    # Row 0 points at every vertex, no other row at any: row 0's work
    # (2n - 1) is as much as all the other rows' (2 each) together.
    n = 400
    a = np.zeros((n, n))
    a[0, 1:] = 1.0
    blocks = tarvik.dask.similarity_blocks(a, client=client)
    sizes = [r1 - r0 for r0, r1, _ in blocks]
    assert blocks[0][:2] == (0, 1)  # the hub in a block of its own
    assert max(sizes) > 10 * min(sizes)
    assert sum(sizes) == n


def incoming_transfers(client):
    """Bytes each worker has fetched from other workers so far."""
    return client.run(lambda dask_worker: sum(t["total"] for t in dask_worker.transfer_incoming_log))


def test_one_piece_per_worker_and_no_graph_bytes_for_a_repeated_query(client):
    # Each worker holds its own piece, its tasks bound to it: no task ever
    # fetches a piece from another worker, and the memory manager has no
    # replica to thin between queries.
    adjacency = GRAPHS["power_law"](5)
    want = reference(adjacency)
    n = want.shape[0]
    before = incoming_transfers(client)
    graph = tarvik.dask.scatter_graph(adjacency, client=client)
    workers = client.nthreads()
    assert sorted(p["worker"] for p in graph.partitions) == sorted(workers)
    assert all(len(w) == 1 for w in client.who_has(graph.futures).values())
    for rows_per_block in (3, None):
        got = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=rows_per_block, top_k=3)
        assert_same_csr(got, *sparse_reference(want, 0, n, 3), (n, n))
        client.amm.run_once()
        time.sleep(0.2)
    assert incoming_transfers(client) == before
    builds = client.run(tarvik.dask._builds_here)
    per_worker = [b.get(graph.token, 0) for b in builds.values()]
    assert per_worker == [1] * len(workers)  # many tasks, one build each
    graph.close()
    with pytest.raises(ValueError, match="closed"):
        tarvik.dask.sparse_similarity(graph, client=client)


def test_rows_and_pieces_travel_as_their_memory_unpickled():
    from distributed.protocol import dumps, loads, to_serialize

    dense = tarvik.dask.GraphPiece("t", 300, True, {"matrix": np.zeros((300, 300))}, None)
    csr = tarvik.dask.GraphPiece("u", 7, False, {"indptr": np.arange(8, dtype=np.int64),
                                                 "indices": np.arange(7, dtype=np.int32)}, None)
    for piece in (dense, csr):
        back = loads(dumps({"a": to_serialize(piece)}))["a"]
        assert isinstance(back, tarvik.dask.GraphPiece) and (back.token, back.n, back.dense) == (
            piece.token, piece.n, piece.dense)
        for name, array in piece.arrays.items():
            assert back.arrays[name].dtype == array.dtype and np.array_equal(back.arrays[name], array)

    indptr = np.array([0, 2, 2, 5], dtype=np.int64)
    indices = np.array([1, 4, 0, 2, 3], dtype=np.int32)
    values = np.full(5, 0.25)
    big = tarvik.dask.Rows(np.array([0, 40000]), np.zeros(40000, np.int32), np.zeros(40000), 9)
    for rows in (tarvik.dask.Rows(indptr, indices, values, 7), big):
        frames = dumps({"r": to_serialize(tarvik.dask.SerializedRows(rows))})
        # Zeros compress to nothing with lz4: a frame of full size was not.
        assert [memoryview(f).nbytes for f in frames[-3:]] == [rows.indptr.nbytes, rows.indices.nbytes,
                                                              rows.values.nbytes]
        back = loads(frames)["r"]
        assert isinstance(back, tarvik.dask.Rows) and back.n == rows.n
        for a, b in [(back.indptr, rows.indptr), (back.indices, rows.indices), (back.values, rows.values)]:
            assert a.dtype == b.dtype and np.array_equal(a, b)


def wait_until(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_a_scattered_graph_is_released_when_closed_or_collected(client):
    def on_cluster(keys):
        return client.run_on_scheduler(lambda dask_scheduler: [k in dask_scheduler.tasks for k in keys])

    def handles():  # handles kept in the worker processes
        return sum(client.run(lambda: len(tarvik.dask._graphs)).values())

    before = handles()
    graph = tarvik.dask.scatter_graph(sp.csr_matrix(np.ones((5, 5))), client=client)
    keys = [f.key for f in graph.futures]
    tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=1)
    assert all(on_cluster(keys)) and handles() > before
    graph.close()
    assert wait_until(lambda: not any(on_cluster(keys)))
    assert wait_until(lambda: handles() == before)
    graph = tarvik.dask.scatter_graph(np.ones((5, 5)), client=client)
    keys = [f.key for f in graph.futures]
    del graph
    gc.collect()
    assert wait_until(lambda: not any(on_cluster(keys)))


def test_the_callers_rounding_holds_on_the_workers(client):
    # The worker processes round to nearest; the results must not.
    adjacency = GRAPHS["power_law"](6)
    nearest = reference(adjacency)
    with rounding("upward"):
        want = reference(adjacency)
        got = tarvik.dask.sparse_similarity(adjacency, client=client, rows_per_block=50)
        dense = np.vstack([f.result() for _, _, f in
                           tarvik.dask.similarity_blocks(adjacency, client=client, dense=True)])
    assert not np.array_equal(bits(want), bits(nearest))
    assert_same_csr(got, *sparse_reference(want, 0, want.shape[0]), want.shape)
    assert np.array_equal(bits(dense), bits(want))


def test_the_default_client_and_bad_arguments(client):
    a = GRAPHS["star"](1)
    want = reference(a)
    assert_same_csr(tarvik.dask.sparse_similarity(a), *sparse_reference(want, 0, want.shape[0]), want.shape)
    for kwargs, error in [(dict(rows_per_block=0), ValueError), (dict(rows_per_block=2.0), ValueError),
                          (dict(top_k=-1), ValueError), (dict(min_value=float("nan")), ValueError),
                          (dict(client="tcp://127.0.0.1:1"), TypeError)]:
        with pytest.raises(error):
            tarvik.dask.sparse_similarity(a, **kwargs)
    with pytest.raises(ValueError):
        tarvik.dask.similarity_blocks(a, dense=True, top_k=3)
    with pytest.raises(TypeError):
        tarvik.dask.scatter_graph([[1.0]], client=client)


def test_no_client_at_all_is_a_value_error():
    script = ("import sys; sys.path[:0] = sys.argv[1:]\n"
              "import numpy as np, tarvik.dask\n"
              "try:\n    tarvik.dask.sparse_similarity(np.eye(3))\n"
              "except ValueError as e:\n    print('ValueError', e)\n")
    root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)
    out = subprocess.run([sys.executable, "-c", script, root], check=True, capture_output=True, text=True)
    assert out.stdout.startswith("ValueError no Dask client"), out.stdout + out.stderr


def test_the_examples_write_what_the_local_call_gives(client, tmp_path):
    # examples/dask_blocks.py and dask_zarr.py on this cluster, as on one of
    # several machines; their results against the local calls.
    zarr = pytest.importorskip("zarr")

    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    root = str(pathlib.Path(tarvik.__file__).resolve().parent.parent)
    address = client.scheduler.address
    env = dict(os.environ, PYTHONPATH=root)
    run = [sys.executable]
    blocks = tmp_path / "blocks"
    subprocess.run(run + [str(examples / "dask_blocks.py"), "--n", "3000", "--out", str(blocks),
                          "--scheduler", address], check=True, env=env, capture_output=True)
    knn_ring = runpy.run_path(str(examples / "dask_blocks.py"))["knn_ring"]
    adjacency = knn_ring(3000, 15)
    want = tarvik.sparse_similarity(adjacency, top_k=15)
    parts = [line.split() for line in (blocks / "index.txt").read_text().splitlines()]
    assert int(parts[0][0]) == 0 and int(parts[-1][1]) == 3000
    got = sp.vstack([sp.load_npz(blocks / name) for _, _, name in parts]).tocsr()
    assert np.array_equal(got.indptr, want.indptr) and np.array_equal(got.indices, want.indices)
    assert np.array_equal(bits(got.data), bits(want.data))
    out = tmp_path / "s.zarr"
    subprocess.run(run + [str(examples / "dask_zarr.py"), "--n", "700", "--rows-per-block", "64", "--out", str(out),
                          "--scheduler", address], check=True, env=env, capture_output=True)
    dense = np.asarray(zarr.open_array(str(out), mode="r")[:])
    assert np.array_equal(bits(dense), bits(tarvik.similarity(runpy.run_path(str(examples / "dask_zarr.py"))
                                                              ["knn_ring"](700, 15))))


def test_a_store_holds_the_gathered_rows_shard_by_shard(client, tmp_path):
    # Written by the workers, not gathered; read back whole and block by
    # block, by this module and by zarr-python where it is installed.
    adjacency = GRAPHS["directed"](3)
    want = reference(adjacency)
    n = want.shape[0]
    with tarvik.dask.scatter_graph(adjacency, client=client) as graph:
        for rows_per_block, top_k in [(None, 4), (50, None), (n, 0)]:
            path = tmp_path / f"s-{rows_per_block}-{top_k}.zarr"
            stored = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=rows_per_block,
                                                   top_k=top_k, store=path)
            assert stored.path == str(path) and stored.shape == (n, n)
            assert [r0 for r0, _, _ in stored.blocks][0] == 0 and stored.blocks[-1][1] == n
            assert_same_csr(tarvik.read_sparse(path), *sparse_reference(want, 0, n, top_k), (n, n))
            for r0, r1, block in tarvik.read_sparse(path, blocks=True):
                want_indptr, want_indices, want_values = sparse_reference(want, r0, r1, top_k)
                assert block.shape == (r1 - r0, n) and np.array_equal(block.indptr, want_indptr)
                assert np.array_equal(block.indices, want_indices)
                assert np.array_equal(bits(block.data), bits(want_values))
            assert not (path / ".partial").exists() or not any((path / ".partial").iterdir())
        with pytest.raises(FileExistsError):
            tarvik.dask.sparse_similarity(graph, client=client, store=path)
    try:
        import zarr
    except ImportError:
        return
    group = zarr.open_group(str(path), mode="r")
    block = group["blocks"]["0"]
    r0, r1 = stored.blocks[0][:2]
    want_indptr, want_indices, want_values = sparse_reference(want, r0, r1, 0)
    assert np.array_equal(np.asarray(block["indptr"][:]), want_indptr)
    assert np.asarray(block["indices"][:]).size == 0 and np.asarray(block["values"][:]).dtype == np.float64
    attrs = dict(group.attrs)["tarvik_sparse_rows"]
    assert attrs["shape"] == [n, n] and attrs["blocks"][0] == [r0, r1]


def test_a_shard_written_again_is_the_same_and_a_bad_one_is_named(tmp_path):
    # No cluster: the worker's writer, called as a retried task calls it.
    from tarvik import _zarr

    rng = np.random.default_rng(1)
    a = sp.random(60, 60, density=0.1, random_state=rng, format="csr")
    rows = tarvik.sparse_similarity(a + a.T, top_k=5)
    path = tmp_path / "s.zarr"
    _zarr.create_store(path, 60, (0, 60), [(0, 25), (25, 60)], 5, None)
    shards = []
    for block, (r0, r1) in enumerate([(0, 25), (25, 60)]):
        part = rows[r0:r1]
        for _ in range(2):  # a block written twice: the same bytes, no partial shard left
            _zarr.write_shard(path, block, r0, r1, part.indptr.astype(np.int64), part.indices, part.data)
            files = {f.relative_to(path): f.read_bytes() for f in sorted((path / "blocks" / str(block)).rglob("*"))
                     if f.is_file()}
            shards.append(files)
    assert shards[0] == shards[1] and shards[2] == shards[3]
    assert not any((path / ".partial").iterdir())
    back = tarvik.read_sparse(path)
    assert np.array_equal(back.indptr, rows.indptr) and np.array_equal(back.indices, rows.indices)
    assert np.array_equal(bits(back.data), bits(rows.data))

    values = path / "blocks" / "1" / "values" / "0"
    values.write_bytes(values.read_bytes()[:-8])
    with pytest.raises(ValueError, match=r"block 1 \(rows 25-60\).*values's chunk holds"):
        tarvik.dask.read_sparse(path)
    for f in sorted((path / "blocks" / "1").rglob("*"), reverse=True):
        f.unlink() if f.is_file() else f.rmdir()
    (path / "blocks" / "1").rmdir()
    with pytest.raises(ValueError, match=r"block 1 \(rows 25-60\): the shard is missing"):
        tarvik.dask.read_sparse(path)


def test_bad_input_is_refused_before_anything_is_sent(client):
    def scattered():
        return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

    before = scattered()
    good = sp.csr_matrix(np.ones((4, 4)))
    cases = {"a column index past n": sp.csr_matrix((np.ones(2), np.array([0, 4], np.int32),
                                                     np.array([0, 1, 2, 2, 2])), shape=(4, 4)),
             "a negative column index": sp.csr_matrix((np.ones(2), np.array([0, -1], np.int32),
                                                       np.array([0, 1, 2, 2, 2])), shape=(4, 4)),
             "offsets that decrease": sp.csr_matrix((good.data, good.indices, np.array([0, 8, 4, 12, 16])),
                                                    shape=(4, 4))}
    for what, matrix in cases.items():
        with pytest.raises(ValueError, match="column index|decreases"):
            tarvik.dask.scatter_graph(matrix, client=client)
        with pytest.raises(ValueError):
            tarvik.dask.sparse_similarity(matrix, client=client)
    assert scattered() == before


def write_zarr_csr(path, matrix, chunk=64, data=True):
    import zarr

    group = zarr.open_group(str(path), mode="w")
    for name, array in [("indptr", matrix.indptr.astype(np.int64)), ("indices", matrix.indices)] + (
            [("data", matrix.data)] if data else []):
        if hasattr(group, "create_array"):  # zarr-python 3
            group.create_array(name, data=array, chunks=(chunk,))
        else:
            group.create_dataset(name, data=array, chunks=(chunk,))
    group.attrs["shape"] = list(matrix.shape)
    return group


def test_workers_read_a_zarr_csr_group_and_its_bad_chunk_is_named(client, tmp_path):
    pytest.importorskip("zarr")
    adjacency = sp.csr_matrix(GRAPHS["directed"](2))
    adjacency.data[::7] = -1.0  # not neighbours: the stored values count
    want = reference(adjacency)
    n = want.shape[0]
    for data in (True, False):
        path = tmp_path / f"a-{data}.zarr"
        write_zarr_csr(path, adjacency, data=data)
        expect = want if data else reference(sp.csr_matrix((np.ones(adjacency.nnz), adjacency.indices,
                                                            adjacency.indptr), shape=adjacency.shape))
        sets = neighbour_sets(adjacency if data else sp.csr_matrix(expect > 0))
        for parts in (None, 3):  # read whole by each worker, or a row set each
            with tarvik.dask.scatter_graph(str(path), client=client, partitions=parts) as graph:
                assert graph.source == str(path) and graph.n == n
                if parts:
                    assert handle_kinds(client, graph.token) == {"RowSet"}
                    for p in graph.partitions:
                        r0, r1 = p["rows"]
                        touched = set().union(*sets[r0:r1])
                        assert p["halo_rows"] == sum(1 for q in range(n) if sets[q] & touched) - (r1 - r0)
                got = tarvik.dask.sparse_similarity(graph, client=client, top_k=3)
                assert_same_csr(got, *sparse_reference(expect, 0, n, 3), (n, n))
    bad = adjacency.copy()
    bad.indices = bad.indices.copy()
    bad.indices[200] = n + 5  # in chunk 3 of 64 entries each
    path = tmp_path / "bad.zarr"
    write_zarr_csr(path, bad)
    with pytest.raises(ValueError, match=r"indices chunk 3 \(elements 192-256\): a column index"):
        tarvik.dask.scatter_graph(str(path), client=client)
    with pytest.raises(ValueError, match="not a readable Zarr group|indptr and indices"):
        tarvik.dask.scatter_graph(str(tmp_path / "none.zarr"), client=client)


def test_a_partitions_rows_read_from_zarr_are_the_ones_scattered(tmp_path):
    # The worker's scan of the group, in runs of a few rows, finds the rows
    # that the client's partition sends, with the same arrays.
    pytest.importorskip("zarr")
    from tarvik import _zarr
    from tarvik._adjacency import read_adjacency

    adjacency = sp.csr_matrix(GRAPHS["power_law"](3))
    adjacency.data[::5] = 0.0
    path = tmp_path / "a.zarr"
    write_zarr_csr(path, adjacency, chunk=50)
    bounds = _zarr.balanced_row_bounds(str(path), 4)
    assert bounds == tarvik.dask._row_ranges(adjacency.indptr, 4)
    for piece in tarvik.dask.partition_pieces("t", read_adjacency(adjacency), 4):
        rows, indptr, indices, values = _zarr.read_row_set_rows(str(path), *piece.rows, scan_rows=7)
        for got, want in zip((rows, indptr, indices, values), (piece.data.arrays[k] for k in
                                                                 ("rows", "indptr", "indices", "values"))):
            assert got.dtype == want.dtype and np.array_equal(got, want)


def handle_kinds(client, token):
    """The kinds of handle the workers hold of a graph."""
    def kinds(token):
        return [type(g).__name__ for key, entry in tarvik.dask._graphs.items() if key.startswith(token)
                for g in entry["graphs"].values()]
    return {kind for found in client.run(kinds, token).values() for kind in found}


def neighbour_sets(adjacency):
    a = sp.csr_matrix(adjacency)
    return [set(a.indices[a.indptr[p]:a.indptr[p + 1]][a.data[a.indptr[p]:a.indptr[p + 1]] > 0]) | {p}
            for p in range(a.shape[0])]


@pytest.mark.parametrize("name", ["power_law", "directed", "star", "half_dense"])
def test_partitioned_graphs_give_the_whole_graphs_bits(client, name):
    # Each piece holds its rows and their halo only; with and without a
    # locality order (the reordered graph against its own reference).
    adjacency = GRAPHS[name](7)
    for reordered in (False, True):
        a = adjacency
        if reordered:
            perm = tarvik.reorder(adjacency)
            assert sorted(perm.tolist()) == list(range(perm.size))
            a = sp.csr_matrix(adjacency)[perm][:, perm] if sp.issparse(adjacency) else adjacency[perm][:, perm]
        want = reference(a)
        n = want.shape[0]
        sets = neighbour_sets(a)
        for parts in (1, 3, 7):
            with tarvik.dask.scatter_graph(a, client=client, partitions=parts) as graph:
                tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=n)
                assert handle_kinds(client, graph.token) == {"RowSet"}
                info = graph.partitions
                assert [p["rows"][0] for p in info][0] == 0 and info[-1]["rows"][1] == n
                for p in info:  # the halo against the sets themselves
                    r0, r1 = p["rows"]
                    touched = set().union(*sets[r0:r1])
                    needed = {q for q in range(n) if sets[q] & touched}
                    assert p["halo_rows"] == len(needed) - (r1 - r0)
                for rows_per_block, top_k, min_value in [(None, 3, None), (5, None, 0.3)]:
                    got = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=rows_per_block,
                                                        top_k=top_k, min_value=min_value)
                    assert_same_csr(got, *sparse_reference(want, 0, n, top_k, min_value), (n, n))


def test_a_partition_holds_less_than_the_graph(client):
    # A ring: each of 4 partitions needs its rows and a thin band beside them.
    n = 2000
    ring = tarvik.from_neighbours((np.arange(n)[:, None] + np.arange(1, 4)) % n)
    with tarvik.dask.scatter_graph(ring, client=client, partitions=4) as graph:
        whole = ring.indptr.nbytes + ring.indices.nbytes + ring.data.nbytes
        for p in graph.partitions:
            assert 0 < p["halo_rows"] <= 12 and p["bytes"] < whole / 2
        assert sorted({p["worker"] for p in graph.partitions}) == sorted(client.nthreads())
        want = tarvik.sparse_similarity(ring, top_k=2)
        got = tarvik.dask.sparse_similarity(graph, client=client, top_k=2)
        assert np.array_equal(got.indices, want.indices) and np.array_equal(bits(got.data), bits(want.data))


def relabelled_ring(n, offsets, seed=0):
    # A ring (every row the same values: ties at every k-th place) under a
    # random relabelling, so that reorder() has something to undo.
    ring = tarvik.from_neighbours((np.arange(n)[:, None] + np.asarray(offsets)) % n)
    label = np.random.default_rng(seed).permutation(n)
    return sp.csr_matrix(ring)[label][:, label].tocsr()


@pytest.mark.parametrize("name, adjacency, reorder", [
    ("ring", relabelled_ring(300, [-2, -1, 1, 2]), True),
    ("one-way ring", relabelled_ring(200, [1, 3]), True),
    ("ring, reversed ids", relabelled_ring(120, [-1, 1]), np.arange(120)[::-1]),
    ("power law", GRAPHS["power_law"](7), True),
    ("dense star", GRAPHS["star"](5), True),
])
def test_a_reordered_graph_gives_the_original_graphs_bits(client, name, adjacency, reorder):
    # The local call on the original graph, with its default tie break (the
    # lower id), against the cluster's call on the reordered one; k = 1 and 3
    # cut through ties in every row of the rings.
    for parts in (None, 3):
        with tarvik.dask.scatter_graph(adjacency, client=client, partitions=parts, reorder=reorder) as graph:
            assert graph.order is not None and not np.array_equal(graph.order, np.arange(graph.n))
            for top_k, min_value, edges_only in [(1, None, False), (3, None, False), (2, 0.2, False),
                                                 (1, None, True), (None, None, False)]:
                want = tarvik.sparse_similarity(adjacency, top_k=top_k, min_value=min_value, edges_only=edges_only)
                got = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=17, top_k=top_k,
                                                    min_value=min_value, edges_only=edges_only)
                for a, b in ((got.indptr, want.indptr), (got.indices, want.indices), (bits(got.data),
                                                                                      bits(want.data))):
                    assert a.dtype == b.dtype and np.array_equal(a, b), (name, parts, top_k, min_value, edges_only)


def test_what_a_cluster_call_cannot_give_is_refused_by_name(client, tmp_path):
    ring = relabelled_ring(60, [-1, 1])
    with pytest.raises(ValueError, match=r"symmetric=True needs the whole graph.*tarvik\.sparse_similarity"):
        tarvik.dask.sparse_similarity(ring, client=client, top_k=2, symmetric=True)
    with pytest.raises(TypeError, match="edges_only"):
        tarvik.dask.sparse_similarity(ring, client=client, edges_only=1)
    for bad in (np.arange(59), np.zeros(60, int), np.arange(60) + 1, np.arange(60.0)):
        with pytest.raises(ValueError, match="reorder: expected"):
            tarvik.dask.scatter_graph(ring, client=client, reorder=bad)
    with tarvik.dask.scatter_graph(ring, client=client, reorder=True) as graph:
        with pytest.raises(ValueError, match="store: the graph was reordered"):
            tarvik.dask.sparse_similarity(graph, client=client, top_k=2, store=tmp_path / "top")
        with pytest.raises(ValueError, match="similarity_blocks: the graph was reordered"):
            tarvik.dask.similarity_blocks(graph, client=client, top_k=2)
