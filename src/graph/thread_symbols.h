// The engine's threads are started and joined through the oldest versions of
// pthread_create, pthread_join and pthread_attr_setstacksize that glibc
// offers on each target. Linked
// against glibc 2.34 or later, the default versions are GLIBC_2.34 (the
// functions moved into libc), which would make the library refuse to load on
// any older system; the old versions are the same functions under their
// original names, and older glibc has nothing else.
#pragma once

#if defined(__GLIBC__) && !defined(__clang_analyzer__)
#  if defined(__x86_64__) && !defined(__ILP32__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.2.5");
#  elif defined(__aarch64__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.17");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.17");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.17");
#  elif defined(__i386__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.1");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.0");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.1");
#  elif defined(__s390x__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.2");
#  endif
#endif
