/*
 * Natively the tool exports its own symbols, so that the server modules it
 * loads resolve the Win32 names from it (see WinApiPosix.h). Every
 * namespace of the project's own is declared TAVRIN_HIDDEN to keep its
 * names out of that table. A Windows executable exports only what is
 * marked, and the compilers for it do not take the attribute.
 */
#ifndef TAVRIN_BASE_VISIBILITY_H
#define TAVRIN_BASE_VISIBILITY_H

#if defined(_WIN32)
#  define TAVRIN_HIDDEN
#else
#  define TAVRIN_HIDDEN __attribute__((visibility("hidden")))
#endif

#endif /* TAVRIN_BASE_VISIBILITY_H */
