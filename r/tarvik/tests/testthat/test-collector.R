# The C code's hold on R objects while R's collector runs (the table of
# instruction sets plays no part: scripts/r_check.sh runs this file once).

test_that("the result's vectors stay protected while R collects at every allocation", {
  # The vectors are made one by one on R's side, each while the library's
  # call waits, and are held on the protect stack only: with a collection
  # at every allocation, one left unprotected for a moment is freed and
  # reused before the result is put together.
  a <- graph_cases()$sparse_40
  dimnames(a) <- list(paste0("r", seq_len(ncol(a))), paste0("c", seq_len(ncol(a))))
  expected <- reference_sparse(reference_similarity(a), top_k = 4)
  expected@Dimnames <- dimnames(a)
  # The C call alone is tortured (the R code around it takes long so).
  input <- tarvik:::graph_of(a)
  gctorture(TRUE)
  actual <- tryCatch(.Call(tarvik:::tarvik_r_sparse_similarity, input$graph, 4, NULL, 2L, FALSE, FALSE, NULL,
                           input$dimnames, tarvik:::interrupted),
                     finally = gctorture(FALSE))
  expect_same_sparse(actual, expected)
  expect_identical(actual@Dimnames, dimnames(a))
})
