# Argument checks shared by the exported functions. Each gives an R error
# naming the argument, before anything is computed.

# `m` as a square double matrix (integers converted), its attributes kept.
square_numeric <- function(m, what = "m") {
  if (!is.matrix(m) || !(is.double(m) || is.integer(m))) {
    stop(sprintf("'%s' must be a numeric matrix", what), call. = FALSE)
  }
  if (nrow(m) != ncol(m)) {
    stop(sprintf("'%s' must be square, not %d x %d", what, nrow(m), ncol(m)), call. = FALSE)
  }
  if (is.integer(m)) storage.mode(m) <- "double"
  m
}

# `v` as n doubles, without attributes.
factor_vector <- function(v, n) {
  if (!(is.double(v) || is.integer(v)) || is.object(v) || !is.null(dim(v)) && length(dim(v)) != 1L) {
    stop("'v' must be a numeric vector", call. = FALSE)
  }
  if (length(v) != n) {
    stop(sprintf("'v' must have %d entries (the order of 'm'), not %d", n, length(v)), call. = FALSE)
  }
  as.double(v)
}

# One finite whole number >= lower.
whole_number <- function(x, what, lower) {
  if (!(is.double(x) || is.integer(x)) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != trunc(x) || x < lower) {
    stop(sprintf("'%s' must be one whole number >= %d", what, lower), call. = FALSE)
  }
  x
}

# 0 for every core of the process's affinity mask, else 1 to 1,024 threads.
worker_count <- function(workers) {
  if (!(is.double(workers) || is.integer(workers)) || length(workers) != 1L || is.na(workers) ||
      workers != trunc(workers) || workers < 0 || workers > 1024) {
    stop("'workers' must be one whole number in 1-1,024, or 0 for every core", call. = FALSE)
  }
  as.integer(workers)
}
