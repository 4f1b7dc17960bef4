/*
 * What a lookup of -u or -f that found nothing searched, and why it may
 * have found nothing, for standard error after the "not found" message.
 */
#ifndef TAVRIN_NOTFOUNDHINT_H
#define TAVRIN_NOTFOUNDHINT_H

#include <stddef.h>

/* The lines for the object oleName, each beginning "tavrin: " and ending
 * in a newline: where the lookup looked (the ProgIDs, then the servers by
 * file name, and in which registry views), and the likely causes that
 * hold now: the classes root cannot be opened with full access, or the
 * object is registered for the current user alone. Into out, cut to
 * outSize - 1 and terminated; returns the length. Reads the registry, and
 * leaves the registry view of this process as it found it. */
size_t NotFoundLines(const char* oleName, char* out, size_t outSize);

/* NotFoundLines on standard error. */
void ExplainNotFound(const char* oleName);

#endif /* TAVRIN_NOTFOUNDHINT_H */
