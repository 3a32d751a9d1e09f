# Ctrl-C during a call of the library: the call has stopped and returned,
# and the interrupt is raised now, as R raises one: to the handlers of
# "interrupt" conditions, then back to the top level.
interrupted <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

similarity <- function(adjacency, workers = 1) {
  workers <- worker_count(workers)
  input <- graph_of(adjacency)
  # The result as the C code returns it, never held in a variable here (see
  # tarvik_r_sparse_similarity); an interrupt is raised there.
  .Call(tarvik_r_similarity, input$graph, workers, input$dimnames, interrupted)
}

sparse_similarity <- function(adjacency, top_k = NULL, min_value = NULL, workers = 1, edges_only = FALSE,
                              symmetric = FALSE, tie_key = NULL) {
  workers <- worker_count(workers)
  for (flag in c("edges_only", "symmetric")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      stop(sprintf("'%s' must be TRUE or FALSE", flag), call. = FALSE)
    }
  }
  if (!is.null(top_k)) top_k <- as.double(whole_number(top_k, "top_k", 0))
  if (!is.null(min_value)) {
    if (!(is.double(min_value) || is.integer(min_value)) || length(min_value) != 1L || is.na(min_value)) {
      stop("'min_value' must be NULL or one number, not NA or NaN", call. = FALSE)
    }
    min_value <- as.double(min_value)
  }
  input <- graph_of(adjacency)
  if (!is.null(tie_key)) {
    n <- ncol(adjacency)
    if (!(is.double(tie_key) || is.integer(tie_key)) || length(tie_key) != n || anyNA(tie_key) ||
        any(tie_key != trunc(tie_key)) || any(abs(tie_key) > .Machine$integer.max)) {
      stop(sprintf("'tie_key' must be NULL or %d whole numbers that an integer holds, one per vertex", n),
           call. = FALSE)
    }
    tie_key <- as.integer(tie_key)
  }
  # The result as the C code returns it, never held in a variable here (see
  # tarvik_r_sparse_similarity); an interrupt is raised there.
  .Call(tarvik_r_sparse_similarity, input$graph, top_k, min_value, workers, edges_only, symmetric, tie_key,
        input$dimnames, interrupted)
}

# How many calls an interrupt has stopped (for the tests).
cancelled_calls <- function() .Call(tarvik_r_cancelled_calls)

# How many sparse calls asked for their vectors at the library's bound, and
# how many of those then cut them to the entries (for the tests).
bound_calls <- function() .Call(tarvik_r_bound_calls)
