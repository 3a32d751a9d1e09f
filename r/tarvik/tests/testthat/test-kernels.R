# chua_like_norm(), norm_2() and norm_lapl_graph() against plain R.

special <- c(0, -0, 1, -1, 0.1, 3, NA, NaN, Inf, -Inf, 5e-324, 2.2e-308, .Machine$double.xmax, 1 / 3)

# A product where both operands are NaN may give either one's payload
# (the hardware's choice); there only NaN-ness is compared.
expect_bits_but_nan_pairs <- function(actual, expected, both_nan) {
  expect_true(all(is.na(actual[both_nan])))
  actual[both_nan] <- 0
  expected[both_nan] <- 0
  expect_bits(actual, expected)
}

scaling_cases <- function() {
  set.seed(11)
  n <- 14
  table <- matrix(sample(special, n * n, replace = TRUE), n, n)
  list(
    empty = list(m = matrix(0, 0, 0), v = double(0)),
    single = list(m = matrix(3, 1, 1), v = 1 / 3),
    specials = list(m = table, v = sample(special, n, replace = TRUE)),
    random = list(m = matrix(rnorm(37 * 37), 37, 37), v = rnorm(37) * 10^sample(-300:300, 37)),
    integers = list(m = matrix(sample(-5:5, 81, replace = TRUE), 9, 9), v = sample(1:9))
  )
}

test_that("norm_2 scales row q by v[q], as m * v does", {
  for (case in scaling_cases()) {
    m <- case$m
    v <- case$v
    before <- m
    expected <- matrix(as.double(m) * as.double(v), nrow(m), ncol(m))
    expect_bits_but_nan_pairs(norm_2(m, v), expected, is.na(m) & is.na(v))
    expect_bits(m, before)
  }
})

test_that("norm_lapl_graph gives (m[q, p] * v[q]) * v[p], two roundings in that order", {
  for (case in scaling_cases()) {
    m <- case$m
    v <- as.double(case$v)
    n <- nrow(m)
    before <- m
    rows <- matrix(v, n, n)
    columns <- matrix(v, n, n, byrow = TRUE)
    first <- as.double(m) * rows
    expected <- matrix(first * columns, n, n)
    both_nan <- (is.na(m) & is.na(rows)) | (is.na(first) & is.na(columns))
    expect_bits_but_nan_pairs(norm_lapl_graph(m, case$v), expected, both_nan)
    expect_bits(m, before)
  }
})

test_that("chua_like_norm reads N(p) from column p and gives the formula's bits", {
  for (a in graph_cases()) {
    before <- a
    expect_bits(chua_like_norm(a), reference_similarity(a))
    expect_bits(a, before)
  }
  # Integers are read as doubles.
  a <- matrix(c(0L, 2L, -1L, 2L, 0L, 1L, NA, 1L, 0L), 3, 3)
  expect_bits(chua_like_norm(a), reference_similarity(a))
})

test_that("the kernels keep dimnames and give new matrices", {
  m <- matrix(c(0, 1, 1, 0), 2, 2, dimnames = list(c("a", "b"), c("A", "B")))
  for (result in list(chua_like_norm(m), norm_2(m, c(2, 3)), norm_lapl_graph(m, c(2, 3)))) {
    expect_identical(dimnames(result), dimnames(m))
  }
  expect_bits(m, matrix(c(0, 1, 1, 0), 2, 2, dimnames = list(c("a", "b"), c("A", "B"))))
})

test_that("bad arguments are refused before anything is computed", {
  m <- matrix(c(0, 1, 1, 0), 2, 2)
  bad <- list(
    list(quote(chua_like_norm(c(0, 1, 1, 0))), "'m' must be a numeric matrix"),
    list(quote(chua_like_norm(matrix(1:6, 2, 3))), "'m' must be square, not 2 x 3"),
    list(quote(chua_like_norm(matrix("1", 2, 2))), "'m' must be a numeric matrix"),
    list(quote(chua_like_norm(matrix(TRUE, 2, 2))), "'m' must be a numeric matrix"),
    list(quote(chua_like_norm(matrix(1i, 2, 2))), "'m' must be a numeric matrix"),
    list(quote(chua_like_norm(data.frame(a = 1:2, b = 1:2))), "'m' must be a numeric matrix"),
    list(quote(norm_2(m, 1)), "'v' must have 2 entries"),
    list(quote(norm_2(m, c(1, 2, 3))), "'v' must have 2 entries"),
    list(quote(norm_2(m, c("1", "2"))), "'v' must be a numeric vector"),
    list(quote(norm_2(m, factor(c("1", "2")))), "'v' must be a numeric vector"),
    list(quote(norm_2(m, NULL)), "'v' must be a numeric vector"),
    list(quote(norm_lapl_graph(m, double(0))), "'v' must have 2 entries"),
    list(quote(norm_lapl_graph(matrix(1, 2, 3), c(1, 2))), "'m' must be square"),
    list(quote(norm_lapl_graph(m, list(1, 2))), "'v' must be a numeric vector")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  expect_bits(m, matrix(c(0, 1, 1, 0), 2, 2))
})
