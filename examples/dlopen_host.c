/* A host that knows the library only at run time, as a foreign-language
 * binding does: it opens the shared library and finds chua_like_norm by its
 * plain name.   dlopen_host [path/to/libtarvik.so] */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void similarity_fn(double *m, const int32_t *n);

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "libtarvik.so.0";
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void *symbol;
  similarity_fn *similarity;
  double m[9] = {0, 1, 0, 1, 0, 1, 0, 1, 0}; /* the path 0 - 1 - 2 */
  const int32_t n = 3;

  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  symbol = dlsym(library, "chua_like_norm");
  if (symbol == NULL) {
    fprintf(stderr, "no chua_like_norm in %s\n", path);
    return 1;
  }
  memcpy(&similarity, &symbol, sizeof similarity);
  similarity(m, &n);
  printf("path 0-1-2: s(0,1) = %.16g, s(0,2) = %.16g, s(1,2) = %.16g\n", m[1], m[2], m[5]);
  return 0;
}
