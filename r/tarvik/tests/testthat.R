library(testthat)
library(tarvik)

test_check("tarvik")
