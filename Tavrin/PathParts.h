/*
 * File path parts, as the tool splits and joins them on every platform,
 * and the case-insensitive comparison of names that folds only A to Z.
 */
#ifndef TAVRIN_PATH_PARTS_H
#define TAVRIN_PATH_PARTS_H

#include <stddef.h>

/* Each part of a split file path. */
#define TAVRIN_PART_SIZE 256

/* Each part array holds TAVRIN_PART_SIZE characters; parts longer than that
 * less one are cut. */
struct PathParts {
    char drive[TAVRIN_PART_SIZE];  /* "X:" or empty */
    char dir[TAVRIN_PART_SIZE];    /* up to and including the last separator */
    char name[TAVRIN_PART_SIZE];   /* what lies before the extension */
    char ext[TAVRIN_PART_SIZE];    /* from the last "." on, or empty */
};

void SplitPath(const char* path, PathParts* parts);
/* Non-zero when the directory, name and extension of path each fit their
 * part array uncut. */
int PathPartsFit(const char* path);
/* Joins into destination of destSize characters; cut and terminated. */
void JoinPath(char* destination, size_t destSize, const PathParts* parts);
/* Equal when the texts differ at most in the case of A to Z. */
int AsciiEqualNoCase(const char* a, const char* b);
/* The same over the first count characters. */
int AsciiEqualNoCaseN(const char* a, const char* b, size_t count);

#endif /* TAVRIN_PATH_PARTS_H */
