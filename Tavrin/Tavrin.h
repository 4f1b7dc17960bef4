/*
 * The tool's functions, split from main so that tests can link them, listed
 * by the file that holds them:
 *   Tavrin.cpp       console output, the usage text, and the one way out, Quit
 *   Run.cpp          the command line and the registration run
 *   HandOff.cpp      the hand-off to the other build, and the failed load
 *   Lookup.cpp       the registry lookup of objects by name, and the listing
 *   PathParts.cpp    the splitting and joining of file paths (PathParts.h)
 *   HresultText.cpp  failure codes in words (HresultText.h)
 *   NotFoundHint.cpp where a lookup that found nothing looked (NotFoundHint.h)
 *   TextAppend.cpp   lines built in a fixed array (TextAppend.h)
 */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#include "Platform.h"
#include "Tavrin/PathParts.h"
#include "lib/sys/Elipsis.h"

#include <stdint.h>

#include <string>
#include <vector>

/* One console message: at most 8095 characters of text and the NUL. The
 * formatting step's check names this size, so it stays a plain number. */
#define TAVRIN_MESSAGE_SIZE 8096
/* Paths, object names, CLSID texts and registry paths. */
#define TAVRIN_TEXT_SIZE 1024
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

/* Tavrin.cpp: console output and exit. */
extern int g_oleStarted;
extern HMODULE g_module;

void Print(const char* format, ...) TAVRIN_PRINTF(1, 2);
void UsageError(const char* format, ...) TAVRIN_PRINTF(1, 2);
[[noreturn]] void Quit(int code);
/* Writes to standard error, at once: what to do where standard output
 * keeps to the messages it always prints. */
void Advise(const char* format, ...) TAVRIN_PRINTF(1, 2);

/* Run.cpp: command line and registration run. */
extern const char kRegisterEntry[];
extern const char kUnregisterEntry[];

/* A server's registration entry point, called with no arguments. */
typedef HRESULT(STDAPICALLTYPE* ServerEntryPoint)(void);

/* What the options select; ParseArgs changes only what they name. */
struct TavrinOptions {
    int listMode = 0;                         /* 1 after -l */
    int findMode = 0;                         /* 1 after -f */
    const char* entryPoint = kRegisterEntry;  /* the fixed text kUnregisterEntry after -u */
    const char* firstFile = nullptr;          /* the first argument that is no option, or null */
    /* Calls the loaded server's entry point in place of the plain call,
     * for a command that runs the tool's load path around a call of its
     * own: with the file's and the entry point's names, for the crash
     * guard (PlatformCallEntryPoint) that the call goes through, so that
     * a crash ends as the tool's does. A success then prints no status
     * block. Null for the tool. */
    HRESULT (*callEntry)(ServerEntryPoint entry, const char* filePath, const char* entryName) = nullptr;
};

[[noreturn]] void TavrinMain(int argc, char** argv);
/* OleInitialize, or its failure's message and Quit. */
void StartOle(void);
/* The index of the first file argument; argc when every argument is an
 * option; 1 when there are none. */
int ParseArgs(int argc, char** argv, TavrinOptions* options);
void RunFiles(int argc, char** argv, int firstIndex, const TavrinOptions& options);
/* The argument's path with the current directory before a name that has
 * none, into destination (destSize characters with the NUL). */
void MakeFullPath(char* destination, size_t destSize, const char* argument);
/* The argument's object name: its file name without directory and last
 * extension, into destination as MakeFullPath. */
void MakeOleName(char* destination, size_t destSize, const char* argument);

/* The file argument argv[index] as the user gave it, in the options
 * argv[1] to argv[optionEnd - 1]. */
struct FileArgument {
    char** argv;
    int optionEnd;
    int index;
};

/* HandOff.cpp: a file's pass handed to the other build, or ended by its
 * failed load; the run and the lookup both end a pass so. */
/* The bitness of the build that is not this one. */
int OtherBits(void);
/* Hands a file of the other bitness to that bitness's build, when it lies
 * beside this one. Its output is the tool's own, so ours is out first. A
 * failure there ends the run with its code, and so does a find report
 * (findMode), which ends every run. Returns 1 when the next file is to
 * follow, 0 when there is no such build here. */
int HandOff(const FileArgument& file, int findMode);
/* Each line of a cause on standard error, after the message it explains. */
void AdviseCauses(const std::vector<std::string>& lines);
/* The load failure's message with code as its error text; then Quit. */
[[noreturn]] void LoadFailed(const char* shownPath, DWORD code);
/* The same, then why the load of loadPath failed; loaderText is the
 * loader's own account, taken before anything else could replace it. */
[[noreturn]] void LoadFailedBecause(const char* shownPath, const char* loadPath, DWORD code, const char* loaderText);

/* Lookup.cpp: registered object lookup and listing. */
extern const char kClassesRoot[];
extern const char kClsidRoot[];

int IsProgId(const char* name);
/* 1 when name is a ProgID of the object oleName: the name in any ASCII
 * case, a dot, and a suffix without a dot. */
int IsProgIdOf(const char* name, const char* oleName);
/* What FindObjectClsid went past: ProgIDs of the object with no CLSID key
 * under them (a file type's key, a value of the classes root), which name
 * no class. The first listed of them in names, one after another, each
 * with its terminator; and the ProgID taken after them, empty when none
 * was. */
struct PassedOverProgIds {
    int count = 0;
    int listed = 0;
    size_t used = 0;
    char names[TAVRIN_TEXT_SIZE] = "";
    char taken[TAVRIN_TEXT_SIZE] = "";
};
/* The first ProgID of the object that has a CLSID key; 1 when there is
 * one, whether or not the key's CLSID could be read (clsid is then
 * empty). passedOver, when given, learns what was gone past on the way. */
int FindObjectClsid(const char* oleName, char* clsid, int clsidSize, PassedOverProgIds* passedOver = nullptr);
/* 1 when the base name of serverPath (after its last "\" or "/", without
 * its last extension, surrounding double quotes removed) is oleName, in
 * ASCII case; an object name that is empty or has a dot never matches. */
int IsServerOf(const char* serverPath, const char* oleName);
/* Where no ProgID leads to the object: the first sub-key of the CLSID
 * root, in index order, whose InprocServer32 default value IsServerOf the
 * object. Its name goes to clsid (clsidSize characters); 1 when found. */
int FindServerClsid(const char* oleName, char* clsid, int clsidSize);
void ListObjects(void);
/* Under -u and -f the registry, not the command line, names the server:
 * the CLSID of the object's first ProgID that has a CLSID key, else the
 * first CLSID whose server file has the object's name. Ends the process
 * unless the object resolves and we are unregistering; then filePath
 * holds the registered server path and 1 is returned. A registration of
 * the other bitness's view that its build handled returns 0: nothing is
 * left to load here. filePath comes in as the path made from the
 * argument; it, clsid and regPath are arrays of TAVRIN_TEXT_SIZE
 * characters or more, each of the size given with it. */
int ResolveRegisteredServer(const FileArgument& file, int findMode, const char* oleName, char* filePath,
                            size_t filePathSize, char* clsid, size_t clsidSize, char* regPath, size_t regPathSize);

#endif /* TAVRIN_TAVRIN_H */
