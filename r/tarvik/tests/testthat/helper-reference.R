# Plain R versions of the library's formulas, and the graphs the tests use.
# Results are compared bit for bit (identical() on the bits, NaN payloads
# included), never within a tolerance.

# (succeed() and fail() rather than expect_true(), whose diff machinery
# would take most of the tests' time.)
expect_bits <- function(actual, expected) {
  if (identical(actual, expected, num.eq = FALSE, single.NA = FALSE)) return(succeed())
  fail(sprintf("%s does not have the bits of %s", deparse(substitute(actual)), deparse(substitute(expected))))
}

# N as a logical matrix: b[q, p] is TRUE when q is in N(p), read from
# column p (a[q, p] > 0; NA is not), p itself always included.
neighbour_sets <- function(a) {
  b <- !is.na(a) & a > 0
  diag(b) <- TRUE
  b
}

# Column p of the result holds s(p, q) at row q:
# (2k / (2k + |N(p) \ N(q)| + 1)) * (2k / (2k + |N(q) \ N(p)| + 1)).
reference_similarity <- function(a) {
  b <- neighbour_sets(a)
  n <- ncol(b)
  s <- matrix(0, n, n)
  for (p in seq_len(n)) {
    k <- colSums(b[, p] & b)          # |N(p) & N(q)| for every q
    only_p <- colSums(b[, p] & !b)    # |N(p) \ N(q)|
    only_q <- colSums(!b[, p] & b)    # |N(q) \ N(p)|
    t <- 2 * k
    s[, p] <- (t / (t + only_p + 1)) * (t / (t + only_q + 1))
    s[p, p] <- 0
  }
  s
}

# The sparse result from the dense one, s: the pairs with a shared
# neighbour (s > 0 off the diagonal), then min_value, then the top_k of each
# column (larger first, the lower row first among equal values), rows
# ascending.
reference_sparse <- function(s, top_k = NULL, min_value = NULL) {
  n <- ncol(s)
  p <- 0L
  i <- integer(0)
  x <- double(0)
  for (column in seq_len(n)) {
    rows <- which(s[, column] > 0)
    if (!is.null(min_value)) rows <- rows[s[rows, column] >= min_value]
    if (!is.null(top_k)) {
      ranked <- rows[order(-s[rows, column], rows)]
      rows <- sort(ranked[seq_len(min(top_k, length(ranked)))])
    }
    i <- c(i, rows - 1L)
    x <- c(x, s[rows, column])
    p <- c(p, length(i))
  }
  new("dgCMatrix", Dim = c(n, n), p = as.integer(p), i = as.integer(i), x = x)
}

# One expectation per result: the class, then every slot exactly.
expect_same_sparse <- function(actual, expected) {
  differs <- if (!is(actual, "dgCMatrix")) "its class" else {
    slots <- c("Dim", "p", "i", "x")
    same <- vapply(slots, function(slot) {
      identical(slot(actual, slot), slot(expected, slot), num.eq = FALSE, single.NA = FALSE)
    }, NA)
    paste(slots[!same], collapse = ", ")
  }
  if (differs == "") return(succeed())
  fail(sprintf("%s differs from the reference in %s", deparse(substitute(actual)), differs))
}

# Seeded random graphs: symmetric or not, from sparse to nearly full, with
# explicit zeros, negatives, NA and NaN that are not neighbours.
random_graph <- function(n, density, seed, symmetric = TRUE, junk = TRUE) {
  set.seed(seed)
  a <- matrix(ifelse(runif(n * n) < density, runif(n * n, 0.5, 2), 0), n, n)
  if (symmetric) a[lower.tri(a)] <- t(a)[lower.tri(a)]
  if (junk && n > 0) {
    cells <- sample(n * n, max(1, n * n %/% 20), replace = TRUE)
    a[cells] <- sample(c(0, -0, -1, NA, NaN, -Inf), length(cells), replace = TRUE)
  }
  a
}

# A hub joined to everyone, on top of a sparse graph: one heavy column.
hub_graph <- function(n, seed) {
  a <- random_graph(n, 3 / n, seed, junk = FALSE)
  a[, 1] <- 1
  a[1, ] <- 1
  a
}

graph_cases <- function() {
  list(
    empty = matrix(0, 0, 0),
    single = matrix(1, 1, 1),
    pair = matrix(c(0, 1, 1, 0), 2, 2),
    sparse_40 = random_graph(40, 0.08, 1),
    asymmetric_50 = random_graph(50, 0.1, 2, symmetric = FALSE),
    half_dense_70 = random_graph(70, 0.5, 3),
    half_dense_130 = random_graph(130, 0.5, 4, symmetric = FALSE),
    nearly_full_65 = random_graph(65, 0.95, 5),
    hub_90 = hub_graph(90, 6)
  )
}
