\name{tarvik-package}
\alias{tarvik-package}
\alias{tarvik}
\docType{package}
\title{Shared-neighbour similarity and diagonal scalings of graphs}
\description{
The kernels of the tarvik library on R matrices, with the library's bits:
every value is fixed to the last bit by a documented order of operations,
in R's floating-point environment, whichever instruction set the processor
offers (the best is chosen when the library is first called).

\itemize{
  \item \code{\link{similarity}} and \code{\link{sparse_similarity}}: the
    shared-neighbour similarity of a graph given as a matrix or as a sparse
    matrix of the \pkg{Matrix} package, as a dense matrix or as a
    \code{dgCMatrix} (optionally the top \emph{k} of each vertex, or the
    values at least a threshold), on several threads.
  \item \code{\link{chua_like_norm}}, \code{\link{norm_2}} and
    \code{\link{norm_lapl_graph}}: the library's three matrix kernels.
}

R stores a matrix column by column; the library reads an n x n matrix as n
runs of n values. Run \eqn{p} is therefore column \eqn{p}: the neighbours
of vertex \eqn{p} are read from column \eqn{p}, and column \eqn{p} of a
result holds the values of vertex \eqn{p}.
}
\keyword{package}
