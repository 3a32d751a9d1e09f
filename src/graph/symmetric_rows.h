// The symmetric top-k of a whole graph: the union of its cut rows with
// their transpose, formed on the call's threads. Arguments already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "graph.h"
#include "placed_rows.h"
#include "queries.h"

namespace tarvik::graph {

// The arrays the union is written into, asked for once its entries are
// known: `make` fills `to` (indptr of the graph's rows + 1, room for
// `entries`) or returns a failure, which the union returns.
struct union_destination {
  tarvik_status (*make)(void *context, std::size_t entries, placed_arrays &to) noexcept;
  void *context;
};

// results[b] holds rows [bounds[b], bounds[b + 1]) of the cut rows (every
// row of the graph across the blocks); their union with the transpose is
// written straight into the arrays `into` makes: (p, q) is kept when it is
// in row p or (q, p) is in row q, with the value of the entry it came from
// (s(p, q) and s(q, p) have the same bits: the same two quotients,
// multiplied the other way round), rows in column order. Each block's
// result is freed once merged (a result left is the caller's to free);
// `entries` receives the union's entries.
tarvik_status symmetric_union_into(const tarvik_graph &g, const run_settings &run, const std::int32_t *bounds,
                                   std::size_t blocks, tarvik_sparse **results, union_destination into,
                                   std::size_t &entries) noexcept;

}  // namespace tarvik::graph
