"""The yardsticks of the Python benchmarks: other libraries' ways of counting
shared neighbours, each prepared outside the timing and given back as a
call that does only the timed work.

    scipy_product(a)              SciPy's A1 @ A1.T (A1 = A + I): the full
                                  counts of every pair
    graphblas_masked(a, threads)  python-graphblas, C(A.S) << A1.mxm(A1.T,
                                  plus_pair): the counts of the graph's own
                                  edges only, after one untimed warm-up
    topn(a, threads, top_n=16)    sparse-dot-topn, sp_matmul_topn(A1, A1T,
                                  top_n, sort=False, n_threads=threads)
                                  (16: the diagonal is among the results),
                                  with A1T built as CSR beforehand

A peer whose package is not installed raises Missing, which names the
package (PyPI's name) so that a benchmark can skip its rows by name. The
packages are python-graphblas and sparse-dot-topn (pip install them into a
venv made with --system-site-packages, beside Debian's SciPy).
"""

from __future__ import annotations

import importlib

import workloads


class Missing(Exception):
    """A peer's package is not installed; str() is its PyPI name."""


def _module(name: str, package: str):
    try:
        return importlib.import_module(name)
    except ImportError:
        raise Missing(package) from None


def scipy_product(a):
    a1 = workloads.with_identity(a)
    return lambda: a1 @ a1.T


def graphblas_masked(a, threads: int):
    gb = _module("graphblas", "python-graphblas")
    matrix = gb.io.from_scipy_sparse(a.tocsr())
    a1 = gb.io.from_scipy_sparse(workloads.with_identity(a))
    n = a.shape[0]

    def run():
        gb.ss.config["nthreads"] = threads
        c = gb.Matrix(gb.dtypes.FP64, n, n)
        c(matrix.S) << a1.mxm(a1.T, gb.semiring.plus_pair)
        c.wait()
        return c

    run()  # the warm-up: the library's first call sets itself up
    return run


def topn(a, threads: int, top_n: int = 16):
    topn_module = _module("sparse_dot_topn", "sparse-dot-topn")
    a1 = workloads.with_identity(a)
    a1t = a1.T.tocsr()
    return lambda: topn_module.sp_matmul_topn(a1, a1t, top_n=top_n, sort=False, n_threads=threads)
