# TARVIK_ISA: the table the graph library counts with, and a clear error
# where the request cannot be met.

test_that("the table in use is a built one, the requested one when set", {
  used <- tarvik:::graph_isa()
  expect_true(used %in% c("avx512", "avx2", "x86_64_v2", "neon", "scalar"))
  requested <- Sys.getenv("TARVIK_ISA")
  if (nzchar(requested)) expect_identical(used, requested)
})

test_that("a table that cannot be used stops the package from loading", {
  withr_env <- c(TARVIK_ISA = "no_such_table", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote("library(tarvik)")),
                                  env = paste0(names(withr_env), "=", shQuote(withr_env)),
                                  stdout = TRUE, stderr = TRUE))
  expect_false(is.null(attr(out, "status")))
  expect_true(any(grepl("TARVIK_ISA=no_such_table", out, fixed = TRUE)))
  expect_true(any(grepl("it counts with", out, fixed = TRUE)))
})
