// igraph's all-pairs Jaccard similarity with loops counted, the nearest
// thing a general graph library offers, on the same graphs. Only the
// similarity call is timed; building the graph is not.
#include <benchmark/benchmark.h>
#include <igraph/igraph.h>

#include "workloads.h"

namespace tarvik::bench {
namespace {


void igraph_jaccard(benchmark::State &state, workload_fn get, bool directed) {
  const workload &w = get();
  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, 0);
  for (std::size_t p = 0; p < w.n; ++p) {
    for (std::size_t q = directed ? 0 : p + 1; q < w.n; ++q) {
      if (q != p && w.matrix[p * w.n + q] > 0.0) {
        igraph_vector_int_push_back(&edges, static_cast<igraph_integer_t>(p));
        igraph_vector_int_push_back(&edges, static_cast<igraph_integer_t>(q));
      }
    }
  }
  igraph_t graph;
  igraph_create(&graph, &edges, static_cast<igraph_integer_t>(w.n), directed);
  igraph_vector_int_destroy(&edges);
  state.SetLabel(w.name + " igraph_similarity_jaccard");

  // The result matrix is made once at full size, so that the timed call
  // only fills it; the copy of the input matrix is the floor, as elsewhere.
  igraph_matrix_t result;
  igraph_matrix_init(&result, static_cast<igraph_integer_t>(w.n), static_cast<igraph_integer_t>(w.n));
  std::vector<double> work;
  time_in_place(state, w.matrix, w.n, work, [&](double *) {
    igraph_similarity_jaccard(&graph, &result, igraph_vss_all(), IGRAPH_OUT, true);
  });
  igraph_matrix_destroy(&result);
  igraph_destroy(&graph);
}


BENCHMARK_CAPTURE(igraph_jaccard, random_2000, random_2000, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(igraph_jaccard, random_8000, random_8000, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(igraph_jaccard, half_dense_2000, half_dense_2000, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarvik::bench
