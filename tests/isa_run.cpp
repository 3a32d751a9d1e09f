// Runs a command with TARVIK_ISA=NAME, once this program has seen the graph
// library take that table: every test of a table runs through it.
//   isa_run NAME [--elsewhere ARG]... [COMMAND ARGS...]
//   isa_run --best    (the library's table is the best one, whatever
//                      TARVIK_ISA says: for names it must ignore)
// Each ARG after --elsewhere is added to the command where NAME is not the
// best table of this CPU: so that a suite runs whole once, on the table a
// process takes by itself, and in part on the others.
// Exits 77 (SKIPPED, with the reason on stdout) where NAME is not built or
// this CPU cannot run it, 1 where the library counts with another table
// than the one the variable names (a fault); otherwise runs COMMAND, the
// variable set, in its place (or exits 0 without one).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
  int at = 2;
  std::vector<char *> elsewhere;
  for (; at + 1 < argc && std::strcmp(argv[at], "--elsewhere") == 0; at += 2) elsewhere.push_back(argv[at + 1]);
  const bool best = isa == &tarvik::kernels::best_isa();
  std::printf("TARVIK_ISA=%s: the graph library counts with %s%s\n", name, used,
              best ? " (the best table here)" : "");
  std::fflush(stdout);
  if (at >= argc) return 0;
  std::vector<char *> command(argv + at, argv + argc);
  if (!best) command.insert(command.end(), elsewhere.begin(), elsewhere.end());
  command.push_back(nullptr);
  execvp(command[0], command.data());
  std::perror("isa_run: cannot run the command");
  return 1;
}
