/* A foreign host: loads the shared library at run time and calls every
 * export by its plain name. Written in C99 against the public header, which
 * it uses for list_node only. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "tarvik.h"

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Looks up `name` into the function pointer at `slot`. Copying the bytes is
 * the portable way from dlsym's object pointer to a function pointer. */
static void need(void *library, const char *name, void *slot, size_t size) {
  void *symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  memcpy(slot, &symbol, size);
}

#define LOAD(pointer, name) need(library, name, &(pointer), sizeof(pointer))

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libtarvik.so\n", argv[0]);
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  list_node *(*init)(void);
  list_node *(*insert)(list_node *, int32_t);
  void (*release)(list_node *);
  int32_t (*find)(const list_node *, int32_t);
  int32_t (*common)(const list_node *, const list_node *);
  void (*similarity)(double *, const int32_t *);
  void (*lapl)(double *, const double *, const int32_t *);
  void (*scale)(double *, const double *, const int32_t *);
  LOAD(init, "init_list");
  LOAD(insert, "head_insert");
  LOAD(release, "free_list");
  LOAD(find, "find_list");
  LOAD(common, "n_common");
  LOAD(similarity, "chua_like_norm");
  LOAD(lapl, "norm_lapl_graph");
  LOAD(scale, "norm_2");
  if (failures) return 1;

  list_node *empty = init();
  CHECK(empty != NULL && empty == init() && empty->next == empty);
  list_node *a = insert(insert(empty, 5), 5);
  list_node *b = insert(empty, 5);
  CHECK(find(a, 5) == 1 && find(a, 0) == 0);
  CHECK(common(a, b) == 2 && common(b, a) == 1);
  release(a);
  release(b);

  {
    double m[4] = {0, 1, 1, 0};
    const double want[4] = {0, 0.6400000000000001, 0.6400000000000001, 0};
    const int32_t n = 2;
    similarity(m, &n);
    CHECK(memcmp(m, want, sizeof m) == 0);
  }
  {
    double m[4] = {0.1, 0.1, 0.1, 0.1};
    const double v[2] = {0.2, 0.3};
    const int32_t n = 2;
    lapl(m, v, &n);
    CHECK(m[1] == 0.006 && m[2] == 0.006000000000000001);
  }
  {
    double m[4] = {1, 2, 3, 4};
    const double v[2] = {10, 100};
    const double want[4] = {10, 200, 30, 400};
    const int32_t n = 2;
    scale(m, v, &n);
    CHECK(memcmp(m, want, sizeof m) == 0);
  }
  /* The library stays loaded: the list sentinel is never released, and
   * unloading it would only orphan that one node. */
  if (failures) return 1;
  printf("every export answered by its plain name\n");
  return 0;
}
