# similarity() and sparse_similarity() against plain R, on base matrices and
# on the classes of the Matrix package.
library(Matrix)

cases <- graph_cases()
references <- lapply(cases, reference_similarity)

test_that("similarity gives the formula's bits, column p for vertex p, on any number of threads", {
  for (name in names(cases)) {
    a <- cases[[name]]
    before <- a
    # More threads than vertices for the small graphs.
    for (workers in c(1, 3, if (ncol(a) < 10) 12)) {
      expect_bits(similarity(a, workers = workers), references[[name]])
    }
    expect_bits(a, before)
  }
  # Logical and integer matrices: TRUE and positive integers are neighbours.
  a <- cases$asymmetric_50
  expect_bits(similarity(!is.na(a) & a > 0), references$asymmetric_50)
  expect_bits(similarity(ifelse(!is.na(a) & a > 0, 7L, -2L)), references$asymmetric_50)
})

test_that("sparse_similarity holds the pairs with a shared neighbour, cut by top_k and min_value", {
  filters <- list(list(), list(top_k = 0), list(top_k = 1), list(top_k = 5), list(top_k = 1e9),
                  list(min_value = 0.3), list(min_value = -Inf), list(min_value = Inf),
                  list(top_k = 3, min_value = 0.2))
  for (name in names(cases)) {
    for (filter in filters) {
      expected <- do.call(reference_sparse, c(list(references[[name]]), filter))
      for (workers in c(1, 4)) {
        actual <- do.call(sparse_similarity, c(list(cases[[name]]), filter, list(workers = workers)))
        expect_same_sparse(actual, expected)
      }
    }
  }
})

test_that("ties in top_k go to the lower row", {
  # A cycle: each vertex is as similar to the one before as to the one after.
  n <- 9
  cycle <- matrix(0, n, n)
  cycle[cbind(1:n, c(2:n, 1))] <- 1
  cycle <- cycle + t(cycle)
  s <- sparse_similarity(cycle, top_k = 1)
  expect_same_sparse(s, reference_sparse(reference_similarity(cycle), top_k = 1))
  before <- c(n, 1:(n - 1))
  after <- c(2:n, 1)
  expect_identical(s@i + 1L, as.integer(pmin(before, after)))
})

test_that("every Matrix class is read as the matrix it stands for", {
  a <- cases$asymmetric_50
  a[is.na(a)] <- 0
  symmetric <- cases$sparse_40
  symmetric[is.na(symmetric)] <- 0
  symmetric <- forceSymmetric(Matrix(symmetric, sparse = TRUE), uplo = "U")
  pattern <- a > 0
  triangle <- a
  triangle[lower.tri(triangle)] <- 0
  triplets <- as(as(Matrix(a, sparse = TRUE), "CsparseMatrix"), "TsparseMatrix")
  # Duplicated triplets sum: -3 and 2 at [2, 1] make -1, not a neighbour.
  duplicated <- new("dgTMatrix", Dim = c(3L, 3L), i = c(1L, 1L, 2L), j = c(0L, 0L, 1L), x = c(-3, 2, 1))
  inputs <- list(
    dgC = as(Matrix(a, sparse = TRUE), "generalMatrix"),
    dgT = triplets,
    dgR = as(Matrix(a, sparse = TRUE), "RsparseMatrix"),
    dsC = symmetric,
    dtC = Matrix(triangle, sparse = TRUE),
    ngC = as(Matrix(pattern, sparse = TRUE), "nsparseMatrix"),
    lgC = as(Matrix(pattern, sparse = TRUE), "lMatrix"),
    dge = Matrix(a, sparse = FALSE),
    ddi = Diagonal(5, c(1, 0, 2, -1, 3)),
    duplicated = duplicated
  )
  expect_s4_class(inputs$dsC, "dsCMatrix")
  expect_s4_class(inputs$ngC, "ngCMatrix")
  for (name in names(inputs)) {
    m <- inputs[[name]]
    dense <- as.matrix(m)
    expected <- reference_similarity(dense)
    expect_bits(similarity(m, workers = 2), expected)
    expect_same_sparse(sparse_similarity(m, workers = 2), reference_sparse(expected))
    expect_same_sparse(sparse_similarity(m, top_k = 2), reference_sparse(expected, top_k = 2))
  }
  expect_bits(similarity(duplicated), matrix(c(0, 0, 0, 0, 0, 1 / 3, 0, 1 / 3, 0), 3, 3))
})

test_that("stored zeros, negatives, NA and NaN of a sparse matrix are not neighbours", {
  a <- as(Matrix(cases$half_dense_70, sparse = TRUE), "generalMatrix")
  # Matrix() drops the stored zeros; put some back, and keep NA and NaN.
  cells <- seq(1, length(a@x), by = 7)
  a@x[cells] <- rep_len(c(0, -0, -2, NA, NaN), length(cells))
  expected <- reference_similarity(as.matrix(a))
  expect_bits(similarity(a), expected)
  expect_same_sparse(sparse_similarity(a, min_value = 0.1, workers = 3), reference_sparse(expected, min_value = 0.1))
})

test_that("workers 0 is every core, and 1,024 the most", {
  a <- cases$hub_90
  for (workers in c(0, 1024)) {
    expect_bits(similarity(a, workers = workers), references$hub_90)
    expect_same_sparse(sparse_similarity(a, top_k = 3, workers = workers),
                       reference_sparse(references$hub_90, top_k = 3))
  }
})

test_that("an interrupt stops the call, is raised after it, and leaves the next call right", {
  skip_on_os("windows")
  # In an R process of its own, with R's own SIGINT handler (test runners
  # may put theirs in place), interrupted at moments inside the call.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(tarvik)",
    "set.seed(9)",
    "n <- 150000",
    "from <- rep(seq_len(n), each = 15)",
    "knn <- Matrix::sparseMatrix(i = from, j = (from + sample(c(-32:-1, 1:32), 15 * n, TRUE)) %% n + 1,",
    "                            x = 1, dims = c(n, n))",
    "knn <- knn + Matrix::t(knn)",
    "want <- sparse_similarity(knn, workers = 2)",
    "for (attempt in 1:4) {",
    # (The signal comes from a background shell: system(wait = FALSE) would
    # wait for the sleep itself, with SIGINT ignored while it does.)
    "  system(sprintf('(sleep %.2f; kill -INT %d) &', 0.04 * attempt, Sys.getpid()))",
    "  caught <- tryCatch(repeat sparse_similarity(knn, workers = 2), interrupt = function(e) TRUE)",
    "  cat('caught', caught, '\\n')",
    "}",
    "cat('cancelled', tarvik:::cancelled_calls(), '\\n')",
    "cat('same', identical(sparse_similarity(knn, workers = 2), want), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(sum(out == "caught TRUE "), 4L, label = paste(out, collapse = " / "))
  # At least once the library's call itself was stopped by its flag.
  expect_gt(as.integer(sub("cancelled ", "", grep("^cancelled", out, value = TRUE))), 0)
  expect_identical(grep("^same", out, value = TRUE), "same TRUE ")
})

test_that("a top k that every column's other entries meet has the rows written at the bound", {
  # A ring, each column storing its 4 nearest: with top_k 3 or 4 every row
  # keeps k (asked for at the bound, k a row, and used as they are). With
  # vertex 7's column and every entry that names it stored as zeros, vertex
  # 7 pairs with no one: the library's bound gives its row no room, and the
  # vectors are again as long as the entries. With the diagonal stored too,
  # 5 entries a column meet top_k 5 only with the vertex itself: the
  # library's own sizes instead.
  n <- 30L
  from <- rep(seq_len(n), each = 4)
  ring <- Matrix::sparseMatrix(i = (from + c(-3L, -2L, 0L, 1L)) %% n + 1L, j = from, x = 1, dims = c(n, n))
  short <- ring
  short@x[short@i == 6L | rep(seq_len(n), diff(short@p)) == 7L] <- 0
  looped <- as(ring + Matrix::Diagonal(n), "generalMatrix")
  expect_identical(range(diff(looped@p)), c(5L, 5L))
  cases <- list(list(ring, 3, c(1L, 0L)), list(ring, 4, c(1L, 0L)), list(short, 3, c(1L, 0L)),
                list(looped, 5, c(0L, 0L)), list(looped, 4, c(1L, 0L)))
  for (case in cases) {
    before <- tarvik:::bound_calls()
    actual <- sparse_similarity(case[[1]], top_k = case[[2]], workers = 2)
    expect_identical(tarvik:::bound_calls() - before, case[[3]], label = paste("top_k", case[[2]]))
    expect_same_sparse(actual, reference_sparse(reference_similarity(as.matrix(case[[1]])), top_k = case[[2]]))
  }
  expect_identical(diff(sparse_similarity(short, top_k = 3)@p)[7], 0L)
})

test_that("dimnames are kept", {
  a <- matrix(c(0, 1, 1, 0), 2, 2, dimnames = list(c("a", "b"), c("A", "B")))
  expect_identical(dimnames(similarity(a)), dimnames(a))
  expect_identical(sparse_similarity(a)@Dimnames, dimnames(a))
  expect_identical(sparse_similarity(Matrix(a, sparse = TRUE))@Dimnames, dimnames(a))
})

test_that("bad arguments and broken sparse matrices are refused before anything is computed", {
  a <- cases$sparse_40
  before <- a
  broken <- function(edit) {
    m <- as(Matrix(cases$pair, sparse = TRUE), "generalMatrix")
    edit(m)
  }
  bad <- list(
    list(quote(similarity(matrix("1", 2, 2))), "'adjacency' must be a numeric or logical matrix"),
    list(quote(similarity(matrix(1, 2, 3))), "'adjacency' must be square, not 2 x 3"),
    list(quote(similarity(1:4)), "'adjacency' must be a numeric or logical matrix"),
    list(quote(similarity(list(1, 2))), "'adjacency' must be a numeric or logical matrix"),
    list(quote(similarity(data.frame(a = 1:2, b = 1:2))), "'adjacency' must be a numeric or logical matrix"),
    list(quote(similarity(Matrix(1, 2, 3, sparse = TRUE))), "'adjacency' must be square, not 2 x 3"),
    list(quote(similarity(a, workers = NA)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(similarity(a, workers = 1.5)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(similarity(a, workers = "2")), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(similarity(a, workers = c(1, 2))), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(similarity(a, workers = NULL)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(similarity(a, workers = 1025)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(sparse_similarity(a, workers = 1e10)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    list(quote(sparse_similarity(a, top_k = -1)), "'top_k' must be one whole number >= 0"),
    list(quote(sparse_similarity(a, top_k = NA)), "'top_k' must be one whole number >= 0"),
    list(quote(sparse_similarity(a, top_k = 2.5)), "'top_k' must be one whole number >= 0"),
    list(quote(sparse_similarity(a, top_k = Inf)), "'top_k' must be one whole number >= 0"),
    list(quote(sparse_similarity(a, top_k = "3")), "'top_k' must be one whole number >= 0"),
    list(quote(sparse_similarity(a, min_value = NA)), "'min_value' must be NULL or one number"),
    list(quote(sparse_similarity(a, min_value = NaN)), "'min_value' must be NULL or one number"),
    list(quote(sparse_similarity(a, min_value = "0.5")), "'min_value' must be NULL or one number"),
    list(quote(sparse_similarity(a, min_value = c(0.1, 0.2))), "'min_value' must be NULL or one number"),
    list(quote(sparse_similarity(a, workers = -3)), "'workers' must be one whole number in 1-1,024, or 0 for every core"),
    # Slots that do not fit together (objects Matrix would call invalid).
    list(quote(similarity(broken(function(m) { m@i[1] <- 5L; m }))), "a row index of the sparse matrix (slot i) is negative"),
    list(quote(similarity(broken(function(m) { m@i[1] <- -1L; m }))), "a row index of the sparse matrix (slot i) is negative"),
    list(quote(similarity(broken(function(m) { m@p[3] <- 9L; m }))), "column pointer 2 of the sparse matrix (slot p) lies outside"),
    list(quote(similarity(broken(function(m) { m@p <- c(0L, 2L, 1L); m }))), "(slot p) must start at 0 and never decrease"),
    list(quote(similarity(broken(function(m) { m@p[1] <- 1L; m }))), "(slot p) must start at 0 and never decrease"),
    list(quote(sparse_similarity(broken(function(m) { m@p[2] <- NA_integer_; m }))), "column pointer 1 of the sparse matrix"),
    list(quote(sparse_similarity(broken(function(m) { m@x <- 1; m }))), "one double value (slot x) per row index")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  expect_bits(a, before)
})
