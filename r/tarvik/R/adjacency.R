# The graph as the C code takes it: a square double matrix (column p holds
# N(p)), or list(n, p, i, x) from the slots of a general CsparseMatrix, x
# NULL for a pattern matrix. Also the dimnames the result carries.
graph_of <- function(adjacency) {
  if (is(adjacency, "sparseMatrix")) {
    a <- as(as(adjacency, "CsparseMatrix"), "generalMatrix")
    if (a@Dim[1L] != a@Dim[2L]) {
      stop(sprintf("'adjacency' must be square, not %d x %d", a@Dim[1L], a@Dim[2L]), call. = FALSE)
    }
    x <- if (is(a, "nsparseMatrix")) NULL else if (is(a, "dsparseMatrix") || is(a, "lsparseMatrix")) {
      as.double(a@x)
    } else {
      stop(sprintf("'adjacency' of class %s holds no numbers", class(adjacency)[1L]), call. = FALSE)
    }
    return(list(graph = list(a@Dim[1L], a@p, a@i, x), dimnames = a@Dimnames))
  }
  if (is(adjacency, "Matrix")) adjacency <- as.matrix(adjacency)
  if (!is.matrix(adjacency) || !(is.double(adjacency) || is.integer(adjacency) || is.logical(adjacency))) {
    stop("'adjacency' must be a numeric or logical matrix, or a sparse matrix of the Matrix package",
         call. = FALSE)
  }
  if (nrow(adjacency) != ncol(adjacency)) {
    stop(sprintf("'adjacency' must be square, not %d x %d", nrow(adjacency), ncol(adjacency)), call. = FALSE)
  }
  dimnames <- dimnames(adjacency)
  if (is.null(dimnames)) dimnames <- list(NULL, NULL)
  # Read as it is where it holds doubles (the C code looks at its dim alone).
  graph <- adjacency
  if (!is.double(graph)) storage.mode(graph) <- "double"
  list(graph = graph, dimnames = dimnames)
}
