/*
 * Registry keys and values named by one slash-separated text, a registry
 * path:
 *
 *   [/]ROOT[/sub/key[/value]]
 *
 * ROOT begins with one of HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
 * HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG or HKEY_DYN_DATA, in
 * any ASCII letter case; whatever follows the name up to the first "/" is
 * ignored. When a value is asked for, the text after the last "/" names it
 * and an empty name means the key's default value. Every "/" of the sub-key
 * reaches the registry as "\\". A path holds at most REG_PATH_MAX - 1
 * characters; a longer one names nothing.
 *
 * No registry status reaches a caller: every failure is 0 or null, and
 * RegReadStringOrAbsent alone tells one kind of failure from the others.
 */
#ifndef TAVRIN_WINREGISTRY_H
#define TAVRIN_WINREGISTRY_H

#include <stdint.h>

#include "lib/base/WinApi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REG_PATH_MAX 1024        /* working copy of a path, terminator included */
#define REG_CLASS_TEXT_SIZE 1024 /* class text that enumeration drops */
#define REG_VALUE_DATA_SIZE 8096 /* value data that enumeration drops */

#define REG_ENUM_FLAG_SUBKEY 0x1 /* the entry returned is a sub-key */

/* One enumeration, advanced in place by RegEnumNext. */
typedef struct RegEnumHandle {
    int32_t subKeyIndex; /* next sub-key to ask for; -1 once the sub-keys are done */
    uint32_t valueIndex; /* next value to ask for */
    char* subKey;        /* sub-key text of the split, "\\"-separated; may be null */
    char* valueName;     /* value-name text of the split, or null */
    HKEY root;           /* the path's root key */
    HKEY key;            /* the key being enumerated; stays open */
} RegEnumHandle;

/*
 * Cuts path in place: writes a NUL over each separator used and turns each
 * "/" of the sub-key into "\\". root receives the root key or null; subKey a
 * pointer into path, or null when path has no "/" after its first
 * character. A null valueName asks for no value name: all of the rest is
 * the sub-key. Otherwise it receives the text after the rest's last "/", or
 * null when the rest has no "/". Returns 1 when a root name matched, else 0.
 */
int RegPathSplit(char* path, HKEY* root, char** subKey, char** valueName);

/*
 * Reads a REG_SZ value into buffer. Returns the byte count the registry
 * reported, terminator included when it was stored, or 0 on any failure
 * and for a value of any other type (whose data may then be in buffer).
 *
 * buffer is always left holding a terminated text when the result is not
 * 0: a value stored without a terminator is terminated within bufSize when
 * there is room. When the value does not fit, terminator included, the
 * result is the size needed, greater than bufSize, and buffer holds an
 * empty text (when bufSize is at least 1). regPath is not modified.
 */
int RegReadString(const char* regPath, char* buffer, uint32_t bufSize);

/*
 * RegReadString, and *keyAbsent 1 when the read failed because the key
 * that regPath names is not there, or a key above it is not; else 0, also
 * for a key that is there but cannot be opened, a missing value, a value
 * of another type, and a path too long or without a root name. Only an
 * absent key tells the caller that nothing is registered there; a refused
 * one may hold anything. keyAbsent may be null.
 */
int RegReadStringOrAbsent(const char* regPath, char* buffer, uint32_t bufSize, int* keyAbsent);

/*
 * As RegReadString, for the value valueName (null or "" for the default
 * value) of subKey, a "\\"-separated sub-key of parent, an open key.
 */
int RegReadKeyString(HKEY parent, const char* subKey, const char* valueName, char* buffer, uint32_t bufSize);

/*
 * Opens the key that regPath names for enumeration: the sub-key alone,
 * whatever value name the path carries, so a path of two or more sub-key
 * levels names its key with a trailing "/". A sub-key of exactly "*" stands
 * for the root key itself. Returns a tracked record that lives, with its
 * open key, until the process ends; null on failure. The record's subKey
 * and valueName point into a copy of the split path kept in the record's
 * own block.
 */
RegEnumHandle* RegOpenEnum(const char* regPath);

/*
 * Places the next entry's name in name (nameSize characters, terminator
 * included): all sub-keys in the registry's index order, then all values.
 * Returns 1 for an entry and sets *flags to REG_ENUM_FLAG_SUBKEY for a
 * sub-key, 0 for a value. Returns 0 with *flags 0 at the end; once in the
 * values, every call asks for the next value index. A null handle returns 0
 * and leaves *flags alone. An entry whose name does not fit nameSize is
 * still returned, with an empty name (never a cut or stale text); one whose
 * data alone did not fit keeps its name.
 */
int RegEnumNext(RegEnumHandle* handle, char* name, uint32_t nameSize, uint32_t* flags);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_WINREGISTRY_H */
