# The shared-neighbour similarity inside Seurat: from a kNN graph (the `_nn`
# Graph that FindNeighbors stores, a Neighbor object, or a 1-based index
# matrix) to a Graph that FindClusters takes by name.
shared_neighbour_graph <- function(x, nn = NULL, top_k = NULL, min_value = NULL, symmetric = FALSE,
                                   workers = 1, store = NULL) {
  if (!requireNamespace("SeuratObject", quietly = TRUE)) {
    stop("shared_neighbour_graph() needs the SeuratObject package ",
         "(Debian: r-cran-seuratobject; CRAN: install.packages(\"SeuratObject\"))", call. = FALSE)
  }
  if (!is.null(store) && !methods::is(x, "Seurat")) {
    stop("'store' names a graph of a Seurat object; 'x' is not one", call. = FALSE)
  }
  if (!is.null(nn) && !methods::is(x, "Seurat")) {
    stop("'nn' names a graph of a Seurat object; 'x' is not one", call. = FALSE)
  }
  input <- knn_adjacency(x, nn)
  s <- sparse_similarity(input$adjacency, top_k = top_k, min_value = min_value, symmetric = symmetric,
                         workers = workers)
  # A Graph needs names: cells without them are named by their numbers.
  cells <- if (is.null(input$cells)) as.character(seq_len(nrow(s))) else input$cells
  dimnames(s) <- list(cells, cells)
  graph <- SeuratObject::as.Graph(s)
  if (!is.null(input$assay)) SeuratObject::DefaultAssay(graph) <- input$assay
  if (is.null(store)) return(graph)
  if (!is.character(store) || length(store) != 1L || is.na(store) || !nzchar(store)) {
    stop("'store' must be one non-empty name", call. = FALSE)
  }
  x[[store]] <- graph
  x
}

# The kNN graph with column p holding N(p) (every stored entry or listed
# index a neighbour, whatever its value), the cells' names and the assay.
knn_adjacency <- function(x, nn) {
  if (methods::is(x, "Seurat")) {
    if (is.null(nn)) nn <- paste0(SeuratObject::DefaultAssay(x), "_nn")
    if (!is.character(nn) || length(nn) != 1L || is.na(nn)) stop("'nn' must be one name", call. = FALSE)
    if (!nn %in% names(x)) {
      stop(sprintf("the Seurat object has no graph '%s': run FindNeighbors() first", nn), call. = FALSE)
    }
    graph <- x[[nn]]
    if (!methods::is(graph, "Graph")) stop(sprintf("'%s' is not a Graph", nn), call. = FALSE)
    out <- rows_as_columns(graph)
    out$assay <- SeuratObject::DefaultAssay(graph)
    return(out)
  }
  if (methods::is(x, "Neighbor")) {
    return(index_adjacency(x@nn.idx, x@cell.names))
  }
  if (methods::is(x, "sparseMatrix")) return(rows_as_columns(x))
  if (is.matrix(x)) return(index_adjacency(x, rownames(x)))
  stop("'x' must be a Seurat object, a Graph or sparse kNN matrix, a Neighbor object, ",
       "or a matrix of 1-based neighbour indices", call. = FALSE)
}

# A kNN matrix whose row i lists cell i's neighbours, as a pattern whose
# column i does.
rows_as_columns <- function(m) {
  if (nrow(m) != ncol(m)) stop(sprintf("the kNN graph must be square, not %d x %d", nrow(m), ncol(m)), call. = FALSE)
  t_m <- methods::as(methods::as(Matrix::t(m), "CsparseMatrix"), "generalMatrix")
  adjacency <- methods::new("ngCMatrix", Dim = t_m@Dim, p = t_m@p, i = t_m@i)
  cells <- rownames(m)
  list(adjacency = adjacency, cells = cells, assay = NULL)
}

# A 1-based index matrix, row i the neighbours of cell i (NA: none), as a
# pattern whose column i holds them.
index_adjacency <- function(idx, cells) {
  if (!(is.integer(idx) || is.double(idx))) stop("the neighbour indices must be numbers", call. = FALSE)
  n <- nrow(idx)
  listed <- as.vector(idx)
  cell <- rep(seq_len(n), times = ncol(idx))
  if (any(is.nan(listed))) stop("neighbour indices must not be NaN (NA marks a missing neighbour)", call. = FALSE)
  kept <- !is.na(listed)
  listed <- listed[kept]
  if (length(listed) && (any(listed != trunc(listed)) || min(listed) < 1 || max(listed) > n)) {
    stop(sprintf("neighbour indices must be whole numbers from 1 to %d (the rows), or NA", n), call. = FALSE)
  }
  adjacency <- Matrix::sparseMatrix(i = as.integer(listed), j = cell[kept], dims = c(n, n))
  list(adjacency = adjacency, cells = cells, assay = NULL)
}
