/* Forced into every C++ file of the board build (cmake/board.cmake).
 * The cross compiler's C++ headers were configured for glibc and test its
 * version with __GLIBC_PREREQ; the board's C library is musl, which
 * defines no such macro: no glibc feature is present. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
