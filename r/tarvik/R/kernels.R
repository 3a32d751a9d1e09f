chua_like_norm <- function(m) {
  .Call(tarvik_r_chua_like_norm, square_numeric(m))
}

norm_2 <- function(m, v) {
  m <- square_numeric(m)
  .Call(tarvik_r_norm_2, m, factor_vector(v, nrow(m)))
}

norm_lapl_graph <- function(m, v) {
  m <- square_numeric(m)
  .Call(tarvik_r_norm_lapl_graph, m, factor_vector(v, nrow(m)))
}
