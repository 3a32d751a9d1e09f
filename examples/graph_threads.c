/* The whole similarity on many cores, in place, two ways:
 *  1. whole calls: the library starts its own threads for one call and
 *     joins them before it returns. tarvik_graph_build_dense() reads the
 *     matrix into a handle, tarvik_graph_matrix() writes the result over
 *     the same matrix (told so, it stores only the entries that change),
 *     tarvik_graph_sparse() gives the top 3 of a few rows. A cancel flag,
 *     which another thread could set, goes with each call;
 *  2. parts-level calls, for a host that runs its own threads: the host's
 *     threads read the matrix into a handle part by part, then write
 *     disjoint parts of the result into the same matrix. Each part of the
 *     result is written by one thread, and each pair is counted once.
 * Also: the status of a call that fails.
 *   graph_threads [THREADS]        (default 4)
 * Prints each result's checksum beside that of chua_like_norm on a copy. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvik.h"
#include "tarvik_graph.h"

enum { max_threads = 64 };

struct job {
  tarvik_graph_builder *builder; /* first phase */
  tarvik_matrix_writer *writer;  /* second phase */
  double *m;
  int32_t part, parts;
  tarvik_fp_env env; /* the calling thread's, for every worker */
  tarvik_status status;
};

static void *read_part(void *arg) {
  struct job *j = arg;
  j->status = tarvik_graph_builder_read(j->builder, j->part, &j->env);
  return NULL;
}

static void *write_part(void *arg) {
  struct job *j = arg;
  j->status = tarvik_matrix_writer_write(j->writer, j->m, j->part, &j->env);
  return NULL;
}

/* Runs fn on `parts` threads, one part each; the first failure, if any. */
static tarvik_status run_parts(void *(*fn)(void *), struct job *jobs, int32_t parts) {
  pthread_t threads[max_threads];
  tarvik_status status = TARVIK_OK;
  int32_t i;
  for (i = 0; i < parts; ++i) {
    if (pthread_create(&threads[i], NULL, fn, &jobs[i]) != 0) {
      fn(&jobs[i]); /* no thread to be had: this one does the part */
      threads[i] = pthread_self();
    }
  }
  for (i = 0; i < parts; ++i) {
    if (!pthread_equal(threads[i], pthread_self())) pthread_join(threads[i], NULL);
    if (jobs[i].status != TARVIK_OK && status == TARVIK_OK) status = jobs[i].status;
  }
  return status;
}

static uint64_t checksum(const double *m, size_t count) {
  uint64_t sum = 0, bits;
  size_t i;
  for (i = 0; i < count; ++i) {
    memcpy(&bits, &m[i], sizeof bits);
    sum = sum * 1099511628211u + bits;
  }
  return sum;
}

/* Prints a result's checksum beside chua_like_norm's; whether they are the same bits. */
static int report(const char *how, int32_t threads, const double *m, const double *copy, int32_t n) {
  const size_t count = (size_t)n * (size_t)n;
  const int same = memcmp(m, copy, sizeof(double) * count) == 0;
  printf("%s, %d threads: checksum %016llx, chua_like_norm %016llx: %s\n", how, (int)threads,
         (unsigned long long)checksum(m, count), (unsigned long long)checksum(copy, count),
         same ? "the same bits" : "DIFFERENT");
  return same;
}

static int fail(const char *what, tarvik_status status) {
  fprintf(stderr, "graph_threads: %s: %s\n", what, tarvik_status_message(status));
  return 1;
}

/* A random graph of mean degree about 20. */
static void random_graph(double *m, int32_t n) {
  uint32_t seed = 12345;
  int32_t i;
  for (i = 0; i < n * n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    m[i] = (seed >> 8) % 1000 < 20 ? 1.0 : 0.0;
  }
}

static void print_rows(const tarvik_sparse *top) {
  int64_t r, e;
  for (r = 0; r < tarvik_sparse_rows(top); ++r) {
    printf("row %d:", (int)r);
    for (e = tarvik_sparse_indptr(top)[r]; e < tarvik_sparse_indptr(top)[r + 1]; ++e) {
      printf(" %d (%.4f)", (int)tarvik_sparse_indices(top)[e], tarvik_sparse_values(top)[e]);
    }
    printf("\n");
  }
}

/* 1. Whole calls on `workers` threads of the library's own. */
static tarvik_status whole_calls(double *m, int32_t n, int32_t workers) {
  int32_t cancel = 0; /* another thread may set it to 1: the call then stops with TARVIK_CANCELLED */
  tarvik_run run;
  tarvik_sparse_query top3;
  tarvik_graph *graph = NULL;
  tarvik_sparse *top = NULL;
  tarvik_status status;
  tarvik_run_init(&run);
  run.workers = workers; /* 0 would be every core */
  run.cancel = &cancel;
  status = tarvik_graph_build_dense(m, n, &run, &graph);
  if (status != TARVIK_OK) return status;
  status = tarvik_graph_matrix(graph, m, TARVIK_BUFFER_SOURCE, &run);
  tarvik_sparse_query_init(&top3);
  top3.top_k = 3;
  if (status == TARVIK_OK) status = tarvik_graph_sparse(graph, 0, 3, &top3, &run, &top, NULL);
  if (status == TARVIK_OK) print_rows(top);
  tarvik_sparse_free(top);
  tarvik_graph_free(graph);
  return status;
}

int main(int argc, char **argv) {
  const int32_t n = 1000;
  int32_t parts = argc > 1 ? atoi(argv[1]) : 4, i;
  struct job jobs[max_threads];
  tarvik_graph_builder *builder = NULL;
  tarvik_graph *graph = NULL;
  tarvik_matrix_writer *writer = NULL;
  tarvik_status status;
  double *m = malloc(sizeof(double) * (size_t)n * (size_t)n);
  double *copy = malloc(sizeof(double) * (size_t)n * (size_t)n);
  int same, same_whole;
  const int64_t bad_indptr[] = {0, 1};
  const int32_t bad_index[] = {7};
  if (parts < 1 || parts > max_threads) parts = 4;
  if (m == NULL || copy == NULL) return fail("matrix", TARVIK_OUT_OF_MEMORY);

  random_graph(copy, n);
  chua_like_norm(copy, &n);

  random_graph(m, n);
  status = whole_calls(m, n, parts);
  if (status != TARVIK_OK) return fail("whole calls", status);
  same_whole = report("whole calls", parts, m, copy, n);

  /* 2. The same on the host's own threads, through the parts-level calls. */
  random_graph(m, n);

  status = tarvik_graph_builder_dense(m, n, parts, &builder);
  if (status != TARVIK_OK) return fail("builder", status);
  for (i = 0; i < parts; ++i) {
    jobs[i].builder = builder;
    jobs[i].part = i;
    jobs[i].parts = parts;
    jobs[i].m = m;
    tarvik_fp_env_capture(&jobs[i].env);
  }
  status = run_parts(read_part, jobs, parts);
  if (status == TARVIK_OK) status = tarvik_graph_builder_finish(builder, &graph);
  tarvik_graph_builder_free(builder);
  if (status != TARVIK_OK) return fail("reading", status);

  /* The writer takes every part's scratch at once: past it, no part fails. */
  status = tarvik_graph_matrix_writer_over(graph, parts, TARVIK_BUFFER_SOURCE, &writer);
  if (status != TARVIK_OK) return fail("writer", status);
  for (i = 0; i < parts; ++i) jobs[i].writer = writer;
  status = run_parts(write_part, jobs, parts);
  tarvik_matrix_writer_free(writer);
  if (status != TARVIK_OK) return fail("writing", status);

  same = report("parts-level calls", parts, m, copy, n);
  tarvik_graph_free(graph);

  /* A refused input says why, and hands out nothing. */
  graph = NULL;
  status = tarvik_graph_from_csr(1, bad_indptr, bad_index, NULL, &graph);
  printf("a column index of 7 in a graph of 1: %s%s\n", tarvik_status_message(status),
         graph == NULL ? ", no handle" : "");
  free(m);
  free(copy);
  return same && same_whole ? 0 : 1;
}
