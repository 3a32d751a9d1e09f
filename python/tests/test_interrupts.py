"""Ctrl-C during similarity() and sparse_similarity(), sent from outside at
random moments (interrupts.py): a KeyboardInterrupt each time, once the
library's call has returned, cut short by its cancel flag, and the bits of
an uninterrupted call from the call after."""

import pytest

import interrupts

# Small enough for a CI machine; interrupts.py takes the full sizes.
SIZES = {"knn": 100_000, "dense": 3_000}


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("kind", sorted(SIZES))
def test_ctrl_c_stops_the_call_and_leaves_the_next_one_right(kind, workers):
    results, full = interrupts.interrupt(kind, SIZES[kind], workers, times=6, seed=workers)
    assert all(same for _, _, same in results), results
    # Most moments fall inside the library's calls, which then stop early
    # (a moment between them is interrupted by Python itself).
    assert any(cancelled for _, cancelled, _ in results), results
    # Not a timing: a call that ignored its flag would run to its end, and
    # one that never returned would hang here.
    assert all(latency < 5.0 for latency, _, _ in results), results
