/*
 * Failure codes in words: HRESULTs, the Win32 error codes inside them, and
 * the registry's statuses, from one table. Each kind of cause has one
 * function that writes its lines, each line beginning "tavrin: " and
 * ending in a newline, for standard error; none of them writes anything
 * itself, so that any command may print them where it prints its advice.
 */
#ifndef TAVRIN_HRESULTTEXT_H
#define TAVRIN_HRESULTTEXT_H

#include "Platform.h"

#include <stddef.h>

/* The table's words for code, an HRESULT; a Win32 error code is known in
 * its HRESULT form (HRESULT_FROM_WIN32). Null when the table lacks it. */
const char* CodeWords(HRESULT code);

/* The words for a Win32 error code or registry status: the table's. Null
 * when it lacks them. */
const char* Win32ErrorWords(DWORD code);

/* code in hex, a colon and its words: the system's text where it has
 * one, else the table's, else that the code is unknown, with its facility
 * and the code within it. Into out, cut to outSize - 1 and terminated;
 * returns the length. */
size_t DescribeHresult(HRESULT code, char* out, size_t outSize);

/* 1 when code says that a right was missing (access denied, the registry
 * not writable). */
int IsRightsFailure(HRESULT code);

/* The lines after a failed entry point: entryName's result in hex and in
 * words, then, for a missing right, who may do it: on Windows, from a
 * prompt that is not elevated, to run it from an elevated one; on Linux,
 * when this user cannot write the registry store, the store and who may
 * change it. Into out as DescribeHresult; returns the length. */
size_t EntryFailureLines(const char* entryName, HRESULT result, char* out, size_t outSize);

/* Who may do what a missing right kept this process from doing, as a
 * line onto out at *used (see AppendText): on Linux, when this user cannot
 * write the registry store, the store and who may change it; on Windows,
 * from a prompt that is not elevated, to run it from an elevated one.
 * Nothing when neither holds. */
void AppendRightsAdvice(char* out, size_t outSize, size_t* used);

#endif /* TAVRIN_HRESULTTEXT_H */
