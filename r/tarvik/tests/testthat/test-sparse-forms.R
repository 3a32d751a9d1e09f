# sparse_similarity's forms beyond the cuts: the graph's own edges, the tie
# key of top_k and the symmetric top-k, against plain R, bit for bit.
library(Matrix)

# Column p's entries kept by the forms, as a plain dgCMatrix: the places
# (all that share a neighbour, or own edges), then min_value, then top_k by
# value, key and row, then (symmetric) the union with the transpose.
reference_form <- function(a, top_k = NULL, min_value = NULL, edges_only = FALSE, symmetric = FALSE,
                           tie_key = NULL) {
  s <- reference_similarity(a)
  b <- neighbour_sets(a)
  n <- ncol(s)
  key <- if (is.null(tie_key)) seq_len(n) else tie_key
  kept <- matrix(FALSE, n, n)
  for (column in seq_len(n)) {
    rows <- if (edges_only) setdiff(which(b[, column]), column) else which(s[, column] > 0)
    if (!is.null(min_value)) rows <- rows[s[rows, column] >= min_value]
    if (!is.null(top_k)) rows <- rows[order(-s[rows, column], key[rows], rows)][seq_len(min(top_k, length(rows)))]
    kept[rows, column] <- TRUE
  }
  if (symmetric && (!is.null(top_k) || edges_only)) kept <- kept | t(kept)
  i <- integer(0); x <- double(0); p <- 0L
  for (column in seq_len(n)) {
    rows <- which(kept[, column])
    i <- c(i, rows - 1L); x <- c(x, s[rows, column]); p <- c(p, length(i))
  }
  new("dgCMatrix", Dim = c(n, n), p = as.integer(p), i = as.integer(i), x = x)
}

test_that("own edges, tie keys and the symmetric top-k give plain R's bits on any number of threads", {
  a <- random_graph(50, 0.1, 2, symmetric = FALSE)
  forms <- list(list(edges_only = TRUE), list(edges_only = TRUE, top_k = 2, min_value = 0.1),
                list(top_k = 1, tie_key = 50:1), list(top_k = 3, tie_key = (0:49) %/% 4),
                list(top_k = 2, symmetric = TRUE), list(top_k = 2, symmetric = TRUE, edges_only = TRUE, tie_key = 50:1),
                list(edges_only = TRUE, symmetric = TRUE))
  for (form in forms) {
    for (workers in c(1, 3)) {
      expect_same_sparse(do.call(sparse_similarity, c(list(a, workers = workers), form)),
                         do.call(reference_form, c(list(a), form)))
    }
  }
  expect_gt(nnzero(sparse_similarity(a, top_k = 2, symmetric = TRUE)), nnzero(sparse_similarity(a, top_k = 2)))
})

test_that("bad forms are refused by name", {
  a <- random_graph(20, 0.2, 3)
  expect_error(sparse_similarity(a, edges_only = NA), "'edges_only' must be TRUE or FALSE")
  expect_error(sparse_similarity(a, symmetric = 1), "'symmetric' must be TRUE or FALSE")
  expect_error(sparse_similarity(a, top_k = 1, tie_key = 1:5), "'tie_key'")
  expect_error(sparse_similarity(a, top_k = 1, tie_key = rep(0.5, 20)), "'tie_key'")
})
