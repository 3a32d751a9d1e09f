// The symmetric top-k of a whole graph: the union of its cut rows with
// their transpose, formed on the call's threads. Arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "graph.h"
#include "queries.h"

namespace tarvik::graph {

// results[b] holds rows [bounds[b], bounds[b + 1]) of the cut rows (every
// row of the graph across the blocks), and becomes the same rows of their
// union with the transpose: (p, q) is kept when it is in row p or (q, p) is
// in row q, with the value of the entry it came from (s(p, q) and s(q, p)
// have the same bits: the same two quotients, multiplied the other way
// round). Rows stay in column order. On an error the results are left to
// be freed.
tarvik_status symmetric_union(const tarvik_graph &g, const run_settings &run, const std::int32_t *bounds,
                              std::size_t blocks, tarvik_sparse **results) noexcept;

}  // namespace tarvik::graph
