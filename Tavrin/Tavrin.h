/*
 * The tool's functions, split from main so that tests can link them.
 */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#include "Platform.h"

#include <stdint.h>

/* One console message: at most 8095 characters of text and the NUL. The
 * formatting step's check names this size, so it stays a plain number. */
#define TAVRIN_MESSAGE_SIZE 8096
/* Paths, object names, CLSID texts and registry paths. */
#define TAVRIN_TEXT_SIZE 1024
/* Each part of a split file path. */
#define TAVRIN_PART_SIZE 256
/* "0x" and eight hexadecimal digits. */
#define TAVRIN_ERROR_TEXT_SIZE 12

/* Exit codes: every ending of the tool goes through Quit with one of these. */
enum TavrinExit {
    kExitSuccess = 0,       /* done, listed, reported, or object not registered */
    kExitUsage = 1,         /* unrecognized option, or no file name */
    kExitOleFailed = 2,     /* OleInitialize failed */
    kExitLoadFailed = 3,    /* a server file failed to load */
    kExitNoEntryPoint = 4,  /* the file does not export the selected entry point */
    kExitServerFailed = 5,  /* the entry point failed, no InprocServer32 entry, or an unreadable registry */
};

extern int g_listMode;
extern int g_findMode;
extern int g_oleStarted;
extern HMODULE g_module;

extern const char kRegisterEntry[];
extern const char kUnregisterEntry[];
extern const char kClassesRoot[];
extern const char kClsidRoot[];

/* Console output and exit. */
void Print(const char* format, ...);
void UsageError(const char* format, ...);
[[noreturn]] void Quit(int code);

/* Command line and registration run. */
[[noreturn]] void TavrinMain(int argc, char** argv);
int ParseArgs(int argc, char** argv, const char** entryPoint, const char** firstFile);
void RunFiles(int argc, char** argv, int firstIndex, const char* entryPoint);
void MakeFullPath(char* destination, const char* argument);
void MakeOleName(char* destination, const char* argument);

/* Registered object lookup and listing. */
int IsProgId(const char* name);
int FindObjectClsid(const char* oleName, char* clsid, int clsidSize);
/* 1 when the base name of serverPath (after its last "\" or "/", without
 * its last extension, surrounding double quotes removed) is oleName, in
 * ASCII case; an object name that is empty or has a dot never matches. */
int IsServerOf(const char* serverPath, const char* oleName);
/* Where no ProgID leads to the object: the first sub-key of the CLSID
 * root, in index order, whose InprocServer32 default value IsServerOf the
 * object. Its name goes to clsid (clsidSize characters); 1 when found. */
int FindServerClsid(const char* oleName, char* clsid, int clsidSize);
void ListObjects(void);

/* File path parts, as the tool splits and joins them. Each part array holds
 * TAVRIN_PART_SIZE characters; parts longer than that less one are cut. */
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

#endif /* TAVRIN_TAVRIN_H */
