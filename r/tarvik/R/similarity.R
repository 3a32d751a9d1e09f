similarity <- function(adjacency, workers = 1) {
  workers <- worker_count(workers)
  input <- graph_of(adjacency)
  s <- .Call(tarvik_r_similarity, input$graph, workers)
  if (!all(vapply(input$dimnames, is.null, NA))) dimnames(s) <- input$dimnames
  s
}

sparse_similarity <- function(adjacency, top_k = NULL, min_value = NULL, workers = 1) {
  workers <- worker_count(workers)
  if (!is.null(top_k)) top_k <- as.double(whole_number(top_k, "top_k", 0))
  if (!is.null(min_value)) {
    if (!(is.double(min_value) || is.integer(min_value)) || length(min_value) != 1L || is.na(min_value)) {
      stop("'min_value' must be NULL or one number, not NA or NaN", call. = FALSE)
    }
    min_value <- as.double(min_value)
  }
  input <- graph_of(adjacency)
  slots <- .Call(tarvik_r_sparse_similarity, input$graph, top_k, min_value, workers)
  n <- length(slots[[1L]]) - 1L
  new("dgCMatrix", Dim = c(n, n), p = slots[[1L]], i = slots[[2L]], x = slots[[3L]],
      Dimnames = input$dimnames)
}
