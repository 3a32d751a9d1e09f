"""tarvik.dask when a worker process is killed (SIGKILL) during a query, the
scheduler's memory manager on: the same bits, the lost blocks run again on
a piece scattered again; with no copy left, an error that names the lost
worker. Run with --dask."""

import importlib.util
import os
import signal
import time

import numpy as np
import pytest
import scipy.sparse as sp

from graphs import bits

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import tarvik  # noqa: E402
import tarvik.dask  # noqa: E402

pytestmark = [pytest.mark.dask, pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]


@pytest.fixture(scope="module")
def client():
    # Three worker processes under nannies, which start a new one for each
    # that is killed. The scheduler runs here: a worker killed before it has
    # been removed holds up a broadcast for the connect timeout (30 s by
    # default on distributed 2022.12).
    with dask.config.set({"distributed.comm.timeouts.connect": "3s"}), distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        assert client.amm.running()
        yield client


@pytest.fixture(scope="module")
def knn():
    rng = np.random.default_rng(3)
    n, k = 6000, 12
    neighbours = (np.arange(n)[:, None] + rng.integers(-40, 41, (n, k))) % n
    a = tarvik.from_neighbours(neighbours)
    return a, tarvik.sparse_similarity(a, top_k=10)


def kill(client, worker):
    pid = client.run(os.getpid, workers=[worker])[worker]
    os.kill(pid, signal.SIGKILL)


def killer(client, graph, when):
    """A progress hook that kills one worker, once, at `when`: 0 (the blocks
    submitted), a share of the blocks gathered, or "gather" (the worker
    that holds the next batch, just before it is fetched)."""
    killed = []

    def hook(stage, done, total, futures):
        if killed:
            return
        if when == "gather":
            if stage != "gathering":
                return
            worker = sorted(client.who_has(futures[:1]).values())[0][0]
        elif (stage == "submitted") != (when == 0) or (stage == "gathering" and done + len(futures) < when * total):
            return
        else:  # the worker with the most blocks still to run, else one with blocks to fetch
            processing = client.processing()
            worker = max(sorted(processing), key=lambda w: len(processing[w]))
            if not processing[worker] and futures:
                worker = sorted(client.who_has(futures[-1:]).values())[0][0]
        killed.append(worker)
        kill(client, worker)

    return hook, killed


@pytest.mark.parametrize("when", [0, 0.5, 0.9, "gather"])
def test_a_killed_worker_costs_time_not_bits(client, knn, when, monkeypatch, tmp_path):
    a, want = knn
    client.wait_for_workers(2, timeout=60)  # a killed one may still be starting again
    # At 90 % the graph is in 3 partitions: the lost one is scattered again;
    # before a gather, in 3 partitions of a Zarr group: the lost one is read
    # again by the worker that takes it.
    source, partitions = a, 3 if when == 0.9 else None
    if when == "gather" and importlib.util.find_spec("zarr") is not None:
        from test_dask import write_zarr_csr

        write_zarr_csr(tmp_path / "a.zarr", a, chunk=4096, data=False)
        source, partitions = str(tmp_path / "a.zarr"), 3
    with tarvik.dask.scatter_graph(source, client=client, partitions=partitions) as graph:
        client.amm.run_once()  # as it runs every 2 s: it finds nothing to drop
        hook, killed = killer(client, graph, when)
        monkeypatch.setattr(tarvik.dask, "_progress", hook)
        got = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=40, top_k=10)
        # The path ran: killed, and its pieces sent again (two where a worker
        # restarted after an earlier kill had not joined yet at the scatter).
        assert killed and graph.lost and set(graph.lost) == {killed[0]}
        assert np.array_equal(got.indptr, want.indptr) and np.array_equal(got.indices, want.indices)
        assert np.array_equal(bits(got.data), bits(want.data))
        if when == 0.5:  # a store too: every shard whole
            hook, killed = killer(client, graph, 0.5)
            monkeypatch.setattr(tarvik.dask, "_progress", hook)
            stored = tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=40, top_k=10,
                                                   store=tmp_path / "s.zarr")
            back = tarvik.dask.read_sparse(stored.path)
            assert killed and np.array_equal(back.indices, want.indices)
            assert np.array_equal(bits(back.data), bits(want.data))


def test_a_lost_worker_without_a_copy_fails_fast_naming_it(client, knn, monkeypatch):
    a, _ = knn
    client.wait_for_workers(2, timeout=60)  # a killed one may still be starting again
    with tarvik.dask.scatter_graph(a, client=client, keep=False) as graph:
        hook, killed = killer(client, graph, 0)
        monkeypatch.setattr(tarvik.dask, "_progress", hook)
        started = time.monotonic()
        with pytest.raises(tarvik.dask.LostWorkerError) as error:
            tarvik.dask.sparse_similarity(graph, client=client, rows_per_block=40, top_k=10)
        assert time.monotonic() - started < 120
        assert f"worker {killed[0]} was lost" in str(error.value) and "kept no copy" in str(error.value)
