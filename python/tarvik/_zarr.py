"""Sparse rows stored as a Zarr group (format 2), one CSR shard per block of
rows, written by whichever process computed the block; and CSR adjacencies
read from Zarr groups.

A store (docs/dask.md has the layout):

    PATH/.zgroup                   {"zarr_format": 2}
    PATH/.zattrs                   {"tarvik_sparse_rows": {"version": 1, "shape": [rows, n],
                                    "rows": [r0, r1], "blocks": [[r0, r1], ...], "top_k": ..,
                                    "min_value": ..}}
    PATH/blocks/.zgroup
    PATH/blocks/I/.zgroup, .zattrs {"rows": [r0, r1], "entries": e}
    PATH/blocks/I/indptr/          int64, rows + 1 offsets from 0, one chunk
    PATH/blocks/I/indices/         int32 columns, one chunk
    PATH/blocks/I/values/          float64, one chunk

The shards are plain Zarr arrays without a compressor, so that zarr-python
2 and 3 read them as they are, and this module reads and writes them with
numpy alone. A shard is written in full in a folder of its own beside its
place (PATH/.partial) and renamed into it: it is there whole or not at all.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import uuid
from typing import Iterator, List, Optional, Tuple

import numpy as np

from ._adjacency import INT32_MAX, scipy_sparse
from ._extras import need

FORMAT_KEY = "tarvik_sparse_rows"
_FIELDS = (("indptr", "<i8"), ("indices", "<i4"), ("values", "<f8"))


def _write_json(path: pathlib.Path, value) -> None:
    path.write_text(json.dumps(value, indent=1, sort_keys=True) + "\n")


def _array_meta(dtype: str, size: int) -> dict:
    return {"zarr_format": 2, "shape": [size], "chunks": [max(size, 1)], "dtype": dtype, "compressor": None,
            "fill_value": 0, "filters": None, "order": "C", "dimension_separator": "."}


def store_path(path) -> pathlib.Path:
    """A store's folder: a local (or shared) file system path, not a URL."""
    text = os.fspath(path)
    if not isinstance(text, str) or "://" in text:
        raise ValueError(f"store: expected a folder of a local or shared file system, got {path!r}")
    return pathlib.Path(text).absolute()


def create_store(path: pathlib.Path, n: int, rows: Tuple[int, int], blocks: List[Tuple[int, int]],
                 top_k: Optional[int], min_value: Optional[float]) -> None:
    """The group and its description, before any shard is written; a folder
    that exists and is not empty is refused."""
    if path.exists() and (not path.is_dir() or any(path.iterdir())):
        raise FileExistsError(f"store: {path} exists and is not an empty folder")
    (path / "blocks").mkdir(parents=True, exist_ok=True)
    _write_json(path / ".zgroup", {"zarr_format": 2})
    _write_json(path / "blocks" / ".zgroup", {"zarr_format": 2})
    _write_json(path / ".zattrs", {FORMAT_KEY: {
        "version": 1, "shape": [rows[1] - rows[0], n], "rows": list(rows), "blocks": [list(b) for b in blocks],
        "top_k": top_k, "min_value": min_value}})


def _fsync(path: pathlib.Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_shard(path: pathlib.Path, block: int, r0: int, r1: int, indptr: np.ndarray, indices: np.ndarray,
                values: np.ndarray) -> int:
    """Block `block` (rows r0 .. r1) into its shard, whole or not at all.
    A shard already in place, from an earlier attempt at the same block of
    the same call, holds the same bytes and is kept. Returns the entries."""
    final = path / "blocks" / str(block)
    entries = int(indices.size)
    if final.exists():
        return entries
    partial = path / ".partial" / f"{block}.{uuid.uuid4().hex}"
    partial.mkdir(parents=True)
    try:
        _write_json(partial / ".zgroup", {"zarr_format": 2})
        _write_json(partial / ".zattrs", {"rows": [r0, r1], "entries": entries})
        arrays = (np.asarray(indptr, np.int64) - int(indptr[0]), np.asarray(indices, np.int32),
                  np.asarray(values, np.float64))
        for (name, dtype), array in zip(_FIELDS, arrays):
            folder = partial / name
            folder.mkdir()
            _write_json(folder / ".zarray", _array_meta(dtype, array.size))
            if array.size:
                with open(folder / "0", "wb") as out:
                    out.write(memoryview(np.ascontiguousarray(array, dtype=dtype)).cast("B"))
                    out.flush()
                    os.fsync(out.fileno())
        try:
            os.rename(partial, final)
        except OSError:
            if not final.exists():
                raise
            # Another attempt at this block put its shard in first.
        else:
            _fsync(final.parent)
            return entries
    finally:
        if partial.exists():
            shutil.rmtree(partial, ignore_errors=True)
    return entries


def _description(path: pathlib.Path) -> dict:
    try:
        attrs = json.loads((path / ".zattrs").read_text())
        about = attrs[FORMAT_KEY]
    except (OSError, ValueError, KeyError, TypeError):
        raise ValueError(f"{path}: not a store of sparse rows written by tarvik") from None
    if about.get("version") != 1:
        raise ValueError(f"{path}: a store of version {about.get('version')!r}; this tarvik reads version 1")
    return about


def _read_array(folder: pathlib.Path, dtype: str, what: str) -> np.ndarray:
    try:
        meta = json.loads((folder / ".zarray").read_text())
    except (OSError, ValueError):
        raise ValueError(f"{what}: {folder.name}/.zarray is missing or unreadable") from None
    if meta.get("dtype") != dtype or meta.get("compressor") is not None or len(meta.get("shape", ())) != 1:
        raise ValueError(f"{what}: {folder.name} is not an uncompressed one-dimensional {dtype} array")
    size = int(meta["shape"][0])
    if size == 0:
        return np.empty(0, dtype)
    chunk = folder / "0"
    try:
        data = np.fromfile(chunk, dtype=dtype)
    except OSError:
        raise ValueError(f"{what}: {folder.name}'s chunk is missing") from None
    if data.size != size or chunk.stat().st_size != size * np.dtype(dtype).itemsize:
        raise ValueError(f"{what}: {folder.name}'s chunk holds {chunk.stat().st_size} bytes, "
                         f"expected {size * np.dtype(dtype).itemsize}")
    return data


def _read_shard(path: pathlib.Path, block: int, r0: int, r1: int, n: int):
    what = f"{path}: block {block} (rows {r0}-{r1})"
    folder = path / "blocks" / str(block)
    if not folder.is_dir():
        raise ValueError(f"{what}: the shard is missing (never written, or its write did not finish)")
    indptr, indices, values = (_read_array(folder / name, dtype, what) for name, dtype in _FIELDS)
    if indptr.size != r1 - r0 + 1 or indptr[0] != 0 or np.any(np.diff(indptr) < 0) or indptr[-1] != indices.size:
        raise ValueError(f"{what}: its indptr is not {r1 - r0 + 1} offsets from 0 to its {indices.size} entries")
    if values.size != indices.size:
        raise ValueError(f"{what}: {indices.size} indices but {values.size} values")
    if indices.size and (int(indices.min()) < 0 or int(indices.max()) >= n):
        raise ValueError(f"{what}: a column index lies outside [0, {n})")
    return indptr, indices, values


def read_blocks(path) -> Iterator[Tuple[int, int, object]]:
    """(r0, r1, csr_matrix of rows r0 .. r1) for each block, in order."""
    sparse = scipy_sparse()
    path = store_path(path)
    about = _description(path)
    n = int(about["shape"][1])
    for block, (r0, r1) in enumerate(about["blocks"]):
        indptr, indices, values = _read_shard(path, block, r0, r1, n)
        yield r0, r1, sparse.csr_matrix((values, indices, indptr), shape=(r1 - r0, n), copy=False)


def read_sparse(path, *, blocks: bool = False):
    """A store that tarvik.dask.sparse_similarity(..., store=path) wrote: the
    rows as one scipy.sparse.csr_matrix (int32 indices and offsets where n
    and the entries allow, else int64), or with blocks=True an iterator of
    (r0, r1, csr_matrix) block by block. A shard that is missing or damaged
    is a ValueError that names it."""
    if blocks:
        return read_blocks(path)
    path = store_path(path)
    about = _description(path)
    rows, n = (int(x) for x in about["shape"])
    parts = list(read_blocks(path))
    total = sum(int(p.nnz) for _, _, p in parts)
    index_dtype = np.int32 if max(n, total) <= INT32_MAX else np.int64
    indptr = np.empty(rows + 1, dtype=index_dtype)
    indices = np.empty(total, dtype=index_dtype)
    values = np.empty(total)
    row = entry = 0
    for r0, r1, part in parts:
        indptr[row:row + r1 - r0] = part.indptr[:-1] + entry
        indices[entry:entry + part.nnz] = part.indices
        values[entry:entry + part.nnz] = part.data
        row, entry = row + r1 - r0, entry + part.nnz
    indptr[rows] = total
    result = scipy_sparse().csr_matrix((values, indices, indptr), shape=(rows, n), copy=False)
    result.has_sorted_indices = True
    return result


# ---------------------------------------------------------------------------
# CSR adjacencies in Zarr groups, read by the workers

def open_csr_group(path: str):
    """(group, n, has data) of a Zarr group holding a CSR adjacency: arrays
    indptr and indices, optionally data, and n from the attribute "shape"
    where it is there, else from indptr's length."""
    zarr = need("zarr", module="tarvik.dask's Zarr input", extra="dask")

    try:
        group = zarr.open_group(path, mode="r")
        names = set(group.array_keys())
    except Exception as error:  # zarr's own errors differ between its releases
        raise ValueError(f"{path}: not a readable Zarr group: {type(error).__name__}: {error}") from None
    for name in ("indptr", "indices"):
        if name not in names:
            raise ValueError(f"{path}: a CSR group needs arrays indptr and indices; {name} is missing")
    shape = group.attrs.get("shape")
    n = int(group["indptr"].shape[0]) - 1
    if shape is not None and (len(shape) != 2 or int(shape[0]) != int(shape[1]) or int(shape[0]) != n):
        raise ValueError(f"{path}: its shape {list(shape)} is not square of order {n} (indptr's length less 1)")
    return group, n, "data" in names


def chunk_spans(array) -> List[Tuple[int, int]]:
    """The element ranges of a one-dimensional Zarr array's chunks."""
    size, step = int(array.shape[0]), int(array.chunks[0])
    return [(a, min(a + step, size)) for a in range(0, size, step)] or [(0, 0)]


def check_csr_chunks(path: str, name: str, chunks: List[int]) -> Optional[str]:
    """Reads the named chunks of indptr, indices or data and checks them;
    the first fault as a message that names the chunk, or None."""
    group, n, _ = open_csr_group(path)
    array = group[name]
    spans = chunk_spans(array)
    indptr = group["indptr"]
    entries = int(indptr[int(indptr.shape[0]) - 1]) if indptr.shape[0] else 0
    for chunk in chunks:
        a, b = spans[chunk]
        what = f"{path}/{name} chunk {chunk} (elements {a}-{b})"
        try:
            part = np.asarray(array[a:b])
        except Exception as error:  # a codec's or a store's own error
            return f"{what}: cannot be read: {type(error).__name__}: {error}"
        if part.dtype.kind not in ("iu" if name != "data" else "biuf"):
            return f"{what}: dtype {part.dtype} is not {'integer' if name != 'data' else 'numeric'}"
        if name == "indptr":
            before = int(array[a - 1]) if a else 0
            if a == 0 and part.size and part[0] != 0:
                return f"{what}: the offsets do not start at 0"
            if np.any(np.diff(part.astype(np.int64), prepend=before) < 0):
                return f"{what}: the offsets decrease"
            if part.size and int(part.max()) > int(group["indices"].shape[0]):
                return f"{what}: an offset lies past the {int(group['indices'].shape[0])} indices"
        elif name == "indices":
            live = part[:max(0, min(b, entries) - a)]
            if live.size and (int(live.min()) < 0 or int(live.max()) >= n):
                return f"{what}: a column index lies outside [0, {n})"
    return None


def read_csr_rows(path: str, r0: int, r1: int):
    """Rows r0 .. r1 of a Zarr CSR group: (indptr from 0 as int64, int32
    indices, float64 values or None)."""
    group, n, has_data = open_csr_group(path)
    offsets = np.asarray(group["indptr"][r0:r1 + 1], dtype=np.int64)
    e0, e1 = int(offsets[0]), int(offsets[-1])
    indices = np.asarray(group["indices"][e0:e1]).astype(np.int32, copy=False)
    values = None
    if has_data:
        data = np.asarray(group["data"][e0:e1])
        values = data if data.dtype == np.float64 else (data > 0).astype(np.float64)
    return offsets - e0, np.ascontiguousarray(indices), values


def balanced_row_bounds(path: str, parts: int) -> List[int]:
    """parts + 1 bounds of consecutive rows of a Zarr CSR group with about
    equal entries and rows (as for an adjacency in memory), found by a
    binary search on the offsets: a few dozen of them are read, not all."""
    group, n, _ = open_csr_group(path)
    indptr = group["indptr"]
    cache: dict = {}

    def weight(i: int) -> int:
        if i not in cache:
            cache[i] = int(indptr[i]) + i
        return cache[i]

    total = weight(n)
    bounds = [0]
    for part in range(1, parts):
        target = total * part / parts
        lo, hi = bounds[-1], n
        while lo < hi:  # the first row whose weight reaches the target
            mid = (lo + hi) // 2
            if weight(mid) < target:
                lo = mid + 1
            else:
                hi = mid
        bounds.append(lo)
    bounds.append(n)
    return sorted(set(bounds))


# Rows a worker reads at once while it looks for its halo, at most; the
# offsets are read this many at a time too.
_SCAN_ROWS = 1 << 17


class _Growing:
    """A numpy array appended to in place: room taken ahead (untouched
    pages cost nothing) and grown by half where it runs out; array() is the
    filled part, cut in place."""

    def __init__(self, dtype, room: int):
        self.data, self.size = np.empty(max(room, 1), dtype), 0

    def extend(self, part: np.ndarray) -> None:
        need = self.size + part.size
        if need > self.data.size:
            grown = np.empty(max(need, self.data.size * 3 // 2), self.data.dtype)
            grown[:self.size] = self.data[:self.size]
            self.data = grown
        self.data[self.size:need] = part
        self.size = need

    def array(self) -> np.ndarray:
        self.data.resize(self.size, refcheck=False)  # no view of it exists
        return self.data


def _runs(offsets_array, r0: int, r1: int, entries_step: int, scan_rows: int):
    """(start, offsets of rows start .. stop) for consecutive runs of rows
    r0 .. r1: at most scan_rows rows each, ending where the entries reach
    the next multiple of entries_step (a run reads whole chunks of the
    indices, each chunk about once), at least one row. The offsets are read
    scan_rows at a time."""
    for s0 in range(r0, r1, scan_rows):
        s1 = min(r1, s0 + scan_rows)
        offsets = np.asarray(offsets_array[s0:s1 + 1], dtype=np.int64)
        start = s0
        while start < s1:
            boundary = (int(offsets[start - s0]) // entries_step + 1) * entries_step
            stop = s0 + int(np.searchsorted(offsets, boundary, side="right")) - 1
            stop = min(s1, max(stop, start + 1))
            yield start, offsets[start - s0:stop - s0 + 1]
            start = stop


def read_row_set_rows(path: str, r0: int, r1: int, scan_rows: int = _SCAN_ROWS):
    """The rows a row set of rows r0 .. r1 is built from, read from a Zarr
    CSR group: every row q whose neighbours N(q) (its entries > 0, and q)
    meet those of a row in r0 .. r1, its own rows among them, as (ascending
    int32 row ids, int64 indptr from 0 over them, int32 indices, float64
    values or None). The group is read in runs of rows of about one chunk of
    its indices (at most `scan_rows` rows), of which the rows that meet are
    kept; besides what it returns, it holds one byte per vertex (the
    vertices its rows list) and one run."""
    group, n, has_data = open_csr_group(path)
    offsets_array, indices_array = group["indptr"], group["indices"]
    data_array = group["data"] if has_data else None
    entries_step = min(max(int(indices_array.chunks[0]), 1 << 16), 1 << 22)
    listed = np.zeros(n, bool)  # the vertices the own rows list
    listed[r0:r1] = True
    for _, offsets in _runs(offsets_array, r0, r1, entries_step, scan_rows):
        e0, e1 = int(offsets[0]), int(offsets[-1])
        cols = np.asarray(indices_array[e0:e1])
        listed[cols if data_array is None else cols[np.asarray(data_array[e0:e1]) > 0]] = True
    own_entries = int(offsets_array[r1]) - int(offsets_array[r0])
    # Room for the own rows and a halo of a few percent of them.
    rows = _Growing(np.int32, (r1 - r0) * 21 // 20 + 1024)
    lengths = _Growing(np.int64, (r1 - r0) * 21 // 20 + 1024)
    indices = _Growing(np.int32, own_entries * 21 // 20 + 65536)
    values = _Growing(np.float64, own_entries * 21 // 20 + 65536) if has_data else None
    for start, offsets in _runs(offsets_array, 0, n, entries_step, scan_rows):
        stop = start + offsets.size - 1
        e0, e1 = int(offsets[0]), int(offsets[-1])
        cols = np.asarray(indices_array[e0:e1]).astype(np.int32, copy=False)
        data = None
        if data_array is not None:
            data = np.asarray(data_array[e0:e1])
            data = data if data.dtype == np.float64 else (data > 0).astype(np.float64)
        meets = listed[cols] if data is None else listed[cols] & (data > 0)
        # Each row's entries that meet, from a running count: most runs meet
        # nowhere, and are left at that.
        met = np.zeros(meets.size + 1, np.int32)
        np.cumsum(meets, out=met[1:])
        del meets
        hit = met[offsets[1:] - e0] > met[offsets[:-1] - e0]
        hit |= listed[start:stop]  # q is in N(q)
        del met
        chosen = np.flatnonzero(hit)
        if chosen.size == 0:
            continue
        counts = np.diff(offsets)
        keep = np.repeat(hit, counts)
        rows.extend(chosen + start)
        lengths.extend(counts[chosen])
        indices.extend(cols[keep])
        if data is not None:
            values.extend(data[keep])
    del listed
    row_ids = rows.array()
    indptr = np.zeros(row_ids.size + 1, np.int64)
    np.cumsum(lengths.array(), out=indptr[1:])
    return row_ids, indptr, indices.array(), None if values is None else values.array()
