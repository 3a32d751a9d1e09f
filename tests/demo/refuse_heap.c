/* Preloaded into the demo host by its test (glibc only): every allocation
 * asked for by code in a shared object whose path contains the value of
 * REFUSE_HEAP_OF is refused, so that the library's failure has to show in
 * the host's output. Everything else goes to glibc's allocator. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static int refused(const void *caller) {
  const char *name = getenv("REFUSE_HEAP_OF");
  Dl_info info;
  if (name == NULL || *name == '\0' || !dladdr(caller, &info) || info.dli_fname == NULL) return 0;
  if (strstr(info.dli_fname, name) == NULL) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) { return refused(__builtin_return_address(0)) ? NULL : __libc_malloc(n); }
void *calloc(size_t count, size_t n) {
  return refused(__builtin_return_address(0)) ? NULL : __libc_calloc(count, n);
}
void *realloc(void *p, size_t n) { return refused(__builtin_return_address(0)) ? NULL : __libc_realloc(p, n); }
void *aligned_alloc(size_t alignment, size_t n) {
  return refused(__builtin_return_address(0)) ? NULL : __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  if (refused(__builtin_return_address(0))) return ENOMEM;
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : ENOMEM;
}
