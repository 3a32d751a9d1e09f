# The instruction set that the package's graph library counts with: the best
# one this CPU runs, or the one that the environment variable TARVIK_ISA
# names. The library ignores a name it cannot use, so a request that went
# unmet stops the package from loading, naming both.
graph_isa <- function() .Call(tarvik_r_graph_isa)

check_isa <- function() {
  requested <- Sys.getenv("TARVIK_ISA")
  used <- graph_isa()
  if (nzchar(requested) && !identical(requested, used)) {
    stop(sprintf(paste0("TARVIK_ISA=%s: the graph library does not use that instruction set here ",
                        "(not built into it, or this CPU cannot run it); it counts with %s"),
                 requested, used), call. = FALSE)
  }
  invisible(used)
}

.onLoad <- function(libname, pkgname) check_isa()
