\name{similarity}
\alias{similarity}
\alias{sparse_similarity}
\title{Shared-neighbour similarity of a graph, dense or sparse, on several threads}
\description{
The shared-neighbour similarity of every pair of vertices of a graph, as a
dense matrix or as a sparse \code{dgCMatrix}, computed by the tarvik graph
library with the bits of \code{\link{chua_like_norm}}.
}
\usage{
similarity(adjacency, workers = 1)
sparse_similarity(adjacency, top_k = NULL, min_value = NULL, workers = 1,
                  edges_only = FALSE, symmetric = FALSE, tie_key = NULL)
}
\arguments{
  \item{adjacency}{a square matrix: a numeric or logical base matrix, or any
    matrix of the \pkg{Matrix} package (sparse ones are read without being
    made dense).}
  \item{top_k}{\code{NULL}, or a whole number \eqn{\ge 0}: keep the
    \code{top_k} largest values of each column, the lower row first among
    equal values (\code{0} gives empty columns).}
  \item{min_value}{\code{NULL}, or a number (not \code{NA}): keep the values
    \eqn{\ge} \code{min_value}. With \code{top_k} as well, the top \emph{k}
    are taken from what this keeps.}
  \item{edges_only}{\code{TRUE} or \code{FALSE}: with \code{TRUE}, only the
    graph's own edges, the places \eqn{q \in N(p)}{q in N(p)}, \eqn{q \ne p}{q != p},
    of column \eqn{p}, each with the value the full result has there;
    \code{min_value} and \code{top_k} then cut these.}
  \item{symmetric}{\code{TRUE} or \code{FALSE}: with \code{TRUE} and
    \code{top_k}, the entry of \eqn{p} and \eqn{q} is kept when \eqn{q} is
    among the top \emph{k} of column \eqn{p} or \eqn{p} among those of
    column \eqn{q} (after \code{min_value}), and with \code{edges_only}
    when either is a neighbour of the other, so that the result is
    symmetric; each keeps the full result's value.}
  \item{tie_key}{\code{NULL}, or one whole number per vertex that an
    integer holds: among equal values \code{top_k} keeps the vertex of the
    lower key first, of equal keys the lower row; \code{NULL} keys each
    vertex by its row.}
  \item{workers}{the number of threads: a whole number from 1 to 1,024, or
    0 for every core the process may run on. The library starts the threads
    and joins them before the call returns; R is only called from the
    calling thread, which meanwhile looks for a user interrupt: an
    interrupt stops the call, and is raised once it has returned. The
    result does not depend on it.}
}
\details{
The neighbours of vertex \eqn{p} are read from column \eqn{p}:
\eqn{q \in N(p)}{q is in N(p)} when \code{adjacency[q, p] > 0}, and \eqn{p}
itself always is. \code{NA}, \code{NaN}, zeros and negative values are not
neighbours; the diagonal is ignored. An asymmetric matrix follows its
columns. Of the \pkg{Matrix} classes, a sparse matrix is read as
\code{as(as(adjacency, "CsparseMatrix"), "generalMatrix")}: a symmetric
one (\code{dsCMatrix}) counts both of its triangles, a triangular one its
diagonal, and duplicated triplets of a \code{TsparseMatrix} are summed, as
\pkg{Matrix} defines them. A pattern matrix (\code{ngCMatrix}) has every
stored entry as a neighbour; a logical one has \code{TRUE}; a dense
\pkg{Matrix} is read as \code{as.matrix(adjacency)}.

With \eqn{k = |N(p) \cap N(q)|}{k = |N(p) & N(q)|}, the similarity of
\eqn{p \ne q}{p != q} is
\deqn{\frac{2k}{2k + |N(p) \setminus N(q)| + 1} \cdot \frac{2k}{2k + |N(q) \setminus N(p)| + 1}}{(2k / (2k + |N(p) \\ N(q)| + 1)) * (2k / (2k + |N(q) \\ N(p)| + 1))}
(the two quotients first, then their product), which is \eqn{> 0} exactly
when \eqn{k > 0}; the similarity of \eqn{p} with itself is \code{0}.
}
\value{
\code{similarity}: an n x n double matrix, symmetric, column \eqn{p}
holding the similarities of vertex \eqn{p}.

\code{sparse_similarity}: an n x n \code{dgCMatrix} whose column \eqn{p}
holds the similarities of vertex \eqn{p} with every vertex it shares a
neighbour with (\eqn{k > 0}, off the diagonal), after the filters; row
indices ascend within each column and no zero is stored. Each value has the
bits of the dense result. Without filters the result is symmetric. A result
of more than \eqn{2^{31} - 1} entries is an error: a \code{dgCMatrix}
cannot hold it.

Both keep the dimnames of \code{adjacency}. Bad arguments, or a sparse
matrix whose slots do not fit together, give an error before anything is
computed; so does a lack of memory in the library, which never shows as a
result.
}
\seealso{\code{\link{chua_like_norm}}}
\examples{
library(Matrix)
set.seed(1)
a <- rsparsematrix(50, 50, density = 0.1, symmetric = TRUE)
s <- sparse_similarity(a, top_k = 5, workers = 2)
s[, 1:3]
identical(as.matrix(sparse_similarity(a)), similarity(a))
}
