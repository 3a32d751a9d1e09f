# shared_neighbour_graph() against a plain reading of the kNN lists: row i
# of an index matrix (or of the `_nn` Graph) names cell i's neighbours, and
# column p of the result is cell p.

knn_fixture <- function(n = 40, k = 5, seed = 3) {
  set.seed(seed)
  idx <- t(vapply(seq_len(n), function(i) c(i, sample(setdiff(seq_len(n), i), k - 1L)), integer(k)))
  rownames(idx) <- sprintf("cell%02d", seq_len(n))
  idx
}

# Column i holds cell i's neighbours, filled one listed index at a time.
reference_adjacency <- function(idx) {
  n <- nrow(idx)
  m <- matrix(0, n, n)
  for (i in seq_len(n)) for (q in idx[i, ]) if (!is.na(q)) m[q, i] <- 1
  m
}

same_graph <- function(g, s) {
  expect_s4_class(g, "Graph")
  expect_identical(g@Dim, s@Dim)
  expect_identical(g@p, s@p)
  expect_identical(g@i, s@i)
  expect_identical(g@x, s@x)
}

test_that("an index matrix gives the similarity of its lists, column p cell p", {
  skip_if_not_installed("SeuratObject")
  idx <- knn_fixture()
  idx[3, 5] <- NA  # no fifth neighbour
  for (cut in list(list(), list(top_k = 3), list(min_value = 0.2), list(top_k = 2, min_value = 0.1),
                   list(top_k = 2, symmetric = TRUE))) {
    g <- do.call(shared_neighbour_graph, c(list(idx, workers = 2), cut))
    s <- do.call(sparse_similarity, c(list(reference_adjacency(idx)), cut))
    same_graph(g, s)
    expect_identical(dimnames(g), list(rownames(idx), rownames(idx)))
  }
  unnamed <- shared_neighbour_graph(unname(idx))
  expect_identical(dimnames(unnamed), list(as.character(1:40), as.character(1:40)))
})

test_that("a Seurat object's nn graph, rows as FindNeighbors stores them, gives the same Graph, stored by name", {
  skip_if_not_installed("SeuratObject")
  idx <- knn_fixture()
  n <- nrow(idx)
  counts <- Matrix::sparseMatrix(i = rep(1:3, n), j = rep(seq_len(n), each = 3), x = 1, dims = c(3, n),
                                 dimnames = list(c("g1", "g2", "g3"), rownames(idx)))
  object <- SeuratObject::CreateSeuratObject(counts)
  nn <- Matrix::sparseMatrix(i = rep(seq_len(n), ncol(idx)), j = as.vector(idx), x = 1, dims = c(n, n),
                             dimnames = list(rownames(idx), rownames(idx)))
  nn <- SeuratObject::as.Graph(nn)
  SeuratObject::DefaultAssay(nn) <- "RNA"
  object[["RNA_nn"]] <- nn
  object <- shared_neighbour_graph(object, top_k = 4, store = "RNA_tarvik")
  g <- object[["RNA_tarvik"]]
  same_graph(g, sparse_similarity(reference_adjacency(idx), top_k = 4))
  expect_identical(SeuratObject::DefaultAssay(g), "RNA")
  expect_identical(dimnames(g), list(rownames(idx), rownames(idx)))
  same_graph(shared_neighbour_graph(nn), sparse_similarity(reference_adjacency(idx)))
})

test_that("bad input is refused with its reason", {
  skip_if_not_installed("SeuratObject")
  idx <- knn_fixture(n = 6, k = 2)
  out_of_range <- idx
  out_of_range[2, 2] <- 7
  fractional <- idx + 0.5
  cases <- list(
    list(list(out_of_range), "from 1 to 6"),
    list(list(fractional), "whole numbers"),
    list(list(idx, store = "x"), "not one"),
    list(list(idx, nn = "RNA_nn"), "not one"),
    list(list("a"), "must be a Seurat object"),
    list(list(Matrix::Matrix(0, 2, 3, sparse = TRUE)), "square")
  )
  for (case in cases) expect_error(do.call(shared_neighbour_graph, case[[1]]), case[[2]])
})

test_that("FindClusters takes the Graph by name", {
  skip_if_not_installed("Seurat")
  set.seed(1)
  n <- 90
  truth <- rep(1:3, each = n / 3)
  embedding <- matrix(rnorm(n * 5), n, 5) + 8 * diag(3)[truth, c(1, 2, 3, 1, 2)]
  cells <- sprintf("c%02d", seq_len(n))
  dimnames(embedding) <- list(cells, paste0("PC_", 1:5))
  counts <- Matrix::sparseMatrix(i = rep(1:2, n), j = rep(seq_len(n), each = 2), x = 1, dims = c(2, n),
                                 dimnames = list(c("g1", "g2"), cells))
  object <- SeuratObject::CreateSeuratObject(counts)
  object[["pca"]] <- SeuratObject::CreateDimReducObject(embeddings = embedding, key = "PC_", assay = "RNA")
  object <- suppressWarnings(Seurat::FindNeighbors(object, reduction = "pca", dims = 1:5, k.param = 10,
                                                   verbose = FALSE))
  object <- shared_neighbour_graph(object, store = "RNA_tarvik")
  object <- Seurat::FindClusters(object, graph.name = "RNA_tarvik", resolution = 0.5, verbose = FALSE)
  found <- as.integer(object$seurat_clusters)
  matched <- table(found, truth) > 0  # each found cluster one true one, and the reverse
  expect_true(all(rowSums(matched) == 1) && all(colSums(matched) == 1) && nrow(matched) == 3)
})
