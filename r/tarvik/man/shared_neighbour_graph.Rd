\name{shared_neighbour_graph}
\alias{shared_neighbour_graph}
\title{Shared-neighbour similarity of a Seurat kNN graph, as a Graph}
\description{
The shared-neighbour similarity (\code{\link{sparse_similarity}}) of a kNN
graph as Seurat holds it, returned as a \code{Graph} of \pkg{SeuratObject}
or stored in the Seurat object, so that
\code{Seurat::FindClusters(object, graph.name = ...)} clusters on it.
}
\usage{
shared_neighbour_graph(x, nn = NULL, top_k = NULL, min_value = NULL,
                       symmetric = FALSE, workers = 1, store = NULL)
}
\arguments{
  \item{x}{a Seurat object (its graph \code{nn} is read); a \code{Graph} or
    any sparse matrix of the \pkg{Matrix} package whose row \eqn{i} holds
    the neighbours of cell \eqn{i}, every stored entry a neighbour whatever
    its value, as in the \code{_nn} graph that \code{FindNeighbors}
    stores; a \code{Neighbor} object (its \code{nn.idx}); or a matrix of
    1-based neighbour indices, row \eqn{i} listing the neighbours of cell
    \eqn{i} (\code{NA}: none).}
  \item{nn}{for a Seurat object, the name of its kNN graph; by default that
    of its default assay, for example \code{"RNA_nn"}.}
  \item{top_k, min_value, symmetric, workers}{as for
    \code{\link{sparse_similarity}}: the \code{top_k} largest values of each
    column, the values \eqn{\ge} \code{min_value}, with \code{symmetric =
    TRUE} a pair kept when either cell is among the other's top \code{top_k},
    and the number of threads.}
  \item{store}{\code{NULL}, or for a Seurat object the name under which the
    Graph is stored in it.}
}
\details{
Each cell is its own neighbour. Column \eqn{p} of the result is cell
\eqn{p}: it holds the similarities of cell \eqn{p}, with \code{top_k} its
\emph{k} largest, so that a cut graph is not symmetric unless
\code{symmetric = TRUE}. The cells' names
(of the graph, the \code{Neighbor} object or the index matrix's rows; their
numbers, \code{"1"} to \code{"n"}, where they have none) are the Graph's
dimnames, and a graph of a Seurat object keeps its assay.
Needs \pkg{SeuratObject}; \code{FindClusters} needs \pkg{Seurat}.
}
\value{
A \code{Graph} of n x n, or, with \code{store}, the Seurat object with the
Graph stored under that name.
}
\examples{
if (requireNamespace("SeuratObject", quietly = TRUE)) {
  idx <- rbind(c(1, 2, 3), c(2, 1, 3), c(3, 2, 1), c(4, 5, 6), c(5, 4, 6), c(6, 4, 5))
  rownames(idx) <- paste0("cell", 1:6)
  g <- shared_neighbour_graph(idx)
  g[, "cell1"]
}
}
