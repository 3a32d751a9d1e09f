\name{chua_like_norm}
\alias{chua_like_norm}
\alias{norm_2}
\alias{norm_lapl_graph}
\title{The library's matrix kernels: shared-neighbour similarity and diagonal scalings}
\description{
Each function returns a new matrix (the argument is left as it was), computed
by the tarvik library with its bits. R stores a matrix column by column, so
run \eqn{p} of the library, \eqn{M[p, q]}, is column \eqn{p}: \eqn{M[p, q]}
is \code{m[q, p]}.
}
\usage{
chua_like_norm(m)
norm_2(m, v)
norm_lapl_graph(m, v)
}
\arguments{
  \item{m}{a square numeric matrix (integers are converted to doubles).}
  \item{v}{a numeric vector of \code{nrow(m)} factors.}
}
\details{
\code{chua_like_norm(m)}: the neighbours of vertex \eqn{p} are read from
column \eqn{p}: \eqn{N(p) = \{q : m[q, p] > 0\} \cup \{p\}}{N(p) = {q : m[q, p] > 0} and p itself}
(\code{NA}, \code{NaN}, zeros and negative values are not neighbours; the
diagonal is ignored). With \eqn{k = |N(p) \cap N(q)|}{k = |N(p) & N(q)|},
both \code{[p, q]} and \code{[q, p]} of the result are
\deqn{\frac{2k}{2k + |N(p) \setminus N(q)| + 1} \cdot \frac{2k}{2k + |N(q) \setminus N(p)| + 1}}{(2k / (2k + |N(p) \\ N(q)| + 1)) * (2k / (2k + |N(q) \\ N(p)| + 1))}
(the two quotients first, then their product), and the diagonal is
\code{0}. Since the similarity is symmetric, rows and columns read the same.
This is \code{\link{similarity}(m)} on one thread.

\code{norm_2(m, v)}: entry \code{[q, p]} becomes \code{m[q, p] * v[q]}, which
in R is \code{m * v} (each row \eqn{q} scaled by \code{v[q]}).

\code{norm_lapl_graph(m, v)}: entry \code{[q, p]} becomes
\code{(m[q, p] * v[q]) * v[p]}, two roundings in that order, which in R is
\code{(m * v) * rep(v, each = nrow(m))}.

Where two \code{NaN}s (or \code{NA}s) meet in one product, IEEE 754 lets
either come out, and the hardware chooses; every other bit is fixed.
}
\value{
A double matrix of the same dimensions and dimnames as \code{m}.
\code{chua_like_norm} signals an error, and returns nothing, if the library
cannot get its scratch memory.
}
\seealso{\code{\link{similarity}}, \code{\link{sparse_similarity}}}
\examples{
a <- matrix(c(0, 1, 1, 0,
              1, 0, 1, 0,
              1, 1, 0, 1,
              0, 0, 1, 0), 4, 4)
chua_like_norm(a)
norm_2(a, c(1, 2, 3, 4))
norm_lapl_graph(a, c(1, 0.5, 0.25, 2))
}
