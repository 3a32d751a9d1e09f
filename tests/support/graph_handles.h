// What the graph library hands out, held for the length of a scope and
// released at its end (null is ignored), for tests and fuzz targets.
#pragma once

#include "tarvik_graph.h"

namespace tarvik::testing {

struct builder_ptr {
  tarvik_graph_builder *b = nullptr;
  ~builder_ptr() { tarvik_graph_builder_free(b); }
};
struct graph_ptr {
  tarvik_graph *g = nullptr;
  ~graph_ptr() { tarvik_graph_free(g); }
};
struct sparse_ptr {
  tarvik_sparse *s = nullptr;
  ~sparse_ptr() { tarvik_sparse_free(s); }
};
struct writer_ptr {
  tarvik_matrix_writer *w = nullptr;
  ~writer_ptr() { tarvik_matrix_writer_free(w); }
};

}  // namespace tarvik::testing
