// Runs a command with TARVIK_ISA=NAME, once this program has seen the graph
// library take that table: every test of a table runs through it.
//   isa_run NAME [COMMAND ARGS...]
//   isa_run --best    (the library's table is the best one, whatever
//                      TARVIK_ISA says: for names it must ignore)
// Exits 77 (SKIPPED, with the reason on stdout) where NAME is not built or
// this CPU cannot run it, 1 where the library counts with another table
// than the one the variable names (a fault); otherwise runs COMMAND, the
// variable set, in its place (or exits 0 without one).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernels/dispatch.h"
#include "tarvik_graph.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: isa_run NAME [COMMAND ARGS...]\n");
    return 2;
  }
  const char *name = argv[1];
  if (std::strcmp(name, "--best") == 0) {
    const char *best = tarvik::kernels::best_allowed(tarvik::kernels::read_cpu_report()).name;
    const char *requested = std::getenv("TARVIK_ISA");
    if (std::strcmp(tarvik_graph_isa(), best) != 0) {
      std::fprintf(stderr, "isa_run: with TARVIK_ISA=%s the graph library counts with %s, not the best, %s\n",
                   requested ? requested : "(unset)", tarvik_graph_isa(), best);
      return 1;
    }
    std::printf("TARVIK_ISA=%s: ignored, the graph library counts with %s\n", requested ? requested : "(unset)", best);
    return 0;
  }
  const tarvik::kernels::isa_descriptor *isa = tarvik::kernels::find_isa(name);
  if (isa == nullptr) {
    std::printf("SKIPPED: %s is not built into this library\n", name);
    return 77;
  }
  if (!tarvik::kernels::supported(*isa)) {
    std::printf("SKIPPED: this CPU cannot run %s\n", name);
    return 77;
  }
  if (setenv("TARVIK_ISA", name, 1) != 0) return 1;
  const char *used = tarvik_graph_isa();
  if (std::strcmp(used, name) != 0) {
    std::fprintf(stderr, "isa_run: TARVIK_ISA=%s, but the graph library counts with %s\n", name, used);
    return 1;
  }
  std::printf("TARVIK_ISA=%s: the graph library counts with %s\n", name, used);
  std::fflush(stdout);
  if (argc == 2) return 0;
  execvp(argv[2], argv + 2);
  std::perror("isa_run: cannot run the command");
  return 1;
}
