/*
 * Failure codes in words: the HRESULTs that servers return, and the Win32
 * statuses of the registry, the registry store and the loader, each in
 * one row that every program reads its words from: the tool's failure
 * diagnosis, the registry layer over the store, and tavrin-store.
 * Header-only, of numbers and texts alone, so that every layer may use it.
 */
#ifndef TAVRIN_TEXT_STATUSWORDS_H
#define TAVRIN_TEXT_STATUSWORDS_H

#include "lib/base/Visibility.h"

#include <stdint.h>

#include <string>

namespace statuswords TAVRIN_HIDDEN {

struct CodeRow {
    uint32_t code;      // an HRESULT; a Win32 status in its HRESULT form
    const char* words;  // what it means, with the code's name
    bool rights;        // a right was missing
    // What a registry store call that ended so says of the store, after
    // "registry store PATH: "; null where its own reason says it.
    const char* store;
};

// The HRESULT form of a Win32 status (HRESULT_FROM_WIN32).
constexpr uint32_t FromWin32(uint32_t status)
{
    return 0x80070000u | (status & 0xFFFFu);
}

inline constexpr CodeRow kCodes[] = {
    // Generic COM failures.
    {0x8000FFFFu, "an unexpected failure (E_UNEXPECTED)", false, nullptr},
    {0x80004001u, "not implemented (E_NOTIMPL)", false, nullptr},
    {0x80004002u, "no such interface is supported (E_NOINTERFACE)", false, nullptr},
    {0x80004003u, "an invalid pointer (E_POINTER)", false, nullptr},
    {0x80004004u, "the operation was aborted (E_ABORT)", false, nullptr},
    {0x80004005u, "an unspecified failure (E_FAIL)", false, nullptr},
    {0x8000000Au, "the data is not available yet (E_PENDING)", false, nullptr},
    // Self-registration.
    {0x80040200u, "the server could not register its type library (SELFREG_E_TYPELIB)", false, nullptr},
    {0x80040201u, "the server could not register one or more of its classes (SELFREG_E_CLASS)", false, nullptr},
    // The class registrations in the registry.
    {0x80040150u, "a key could not be read from the registry (REGDB_E_READREGDB)", false, nullptr},
    {0x80040151u, "a key could not be written to the registry (REGDB_E_WRITEREGDB)", true, nullptr},
    {0x80040152u, "a key was not found in the registry (REGDB_E_KEYMISSING)", false, nullptr},
    {0x80040153u, "an invalid value for the registry (REGDB_E_INVALIDVALUE)", false, nullptr},
    {0x80040154u, "the class is not registered (REGDB_E_CLASSNOTREG)", false, nullptr},
    {0x80040155u, "the interface is not registered (REGDB_E_IIDNOTREG)", false, nullptr},
    {0x80040156u, "the threading model entry is not valid (REGDB_E_BADTHREADINGMODEL)", false, nullptr},
    {0x80040110u, "the class does not support aggregation (CLASS_E_NOAGGREGATION)", false, nullptr},
    {0x80040111u, "the class factory cannot supply the class asked for (CLASS_E_CLASSNOTAVAILABLE)", false, nullptr},
    {0x800401F0u, "COM was not initialised on this thread (CO_E_NOTINITIALIZED)", false, nullptr},
    {0x800401F8u, "the DLL of the class was not found (CO_E_DLLNOTFOUND)", false, nullptr},
    {0x800401F9u, "the DLL of the class is damaged (CO_E_ERRORINDLL)", false, nullptr},
    {0x80010106u, "COM cannot change the thread's mode once set (RPC_E_CHANGED_MODE)", false, nullptr},
    // Type libraries.
    {0x8002801Cu, "the type library could not be registered: the registry could not be written "
                  "(TYPE_E_REGISTRYACCESS)", true, nullptr},
    {0x8002801Du, "the type library is not registered (TYPE_E_LIBNOTREGISTERED)", false, nullptr},
    {0x80028018u, "the type library's data could not be read (TYPE_E_INVDATAREAD)", false, nullptr},
    {0x80028019u, "the type library has an old format or is no type library (TYPE_E_UNSUPFORMAT)", false, nullptr},
    {0x80028CA2u, "the type library's file could not be read or written (TYPE_E_IOERROR)", false, nullptr},
    {0x80029C4Au, "the type library or its DLL could not be loaded (TYPE_E_CANTLOADLIBRARY)", false, nullptr},
    {0x80020009u, "an exception occurred (DISP_E_EXCEPTION)", false, nullptr},
    // Structured storage.
    {0x80030002u, "a file was not found (STG_E_FILENOTFOUND)", false, nullptr},
    {0x80030005u, "access to a file is denied (STG_E_ACCESSDENIED)", true, nullptr},
    // Win32 errors, also as the registry and the registry store give them.
    {FromWin32(2), "the file is not found (ERROR_FILE_NOT_FOUND)", false, nullptr},
    {FromWin32(3), "the path is not found (ERROR_PATH_NOT_FOUND)", false, nullptr},
    {FromWin32(5), "access is denied (E_ACCESSDENIED)", true, "this user may not change it"},
    {FromWin32(6), "an invalid handle (E_HANDLE)", false, nullptr},
    {FromWin32(8), "not enough memory (ERROR_NOT_ENOUGH_MEMORY)", false, "out of memory"},
    {FromWin32(14), "out of memory (E_OUTOFMEMORY)", false, nullptr},
    {FromWin32(87), "an invalid argument (E_INVALIDARG)", false, nullptr},
    {FromWin32(122), "the buffer is too small (ERROR_INSUFFICIENT_BUFFER)", false, nullptr},
    {FromWin32(123), "the file name is not valid (ERROR_INVALID_NAME)", false, nullptr},
    {FromWin32(126), "the module, or a DLL it needs, was not found (ERROR_MOD_NOT_FOUND)", false, nullptr},
    {FromWin32(127), "a function was not found in a DLL (ERROR_PROC_NOT_FOUND)", false, nullptr},
    // The store's words for it name the bound (BusyWords).
    {FromWin32(170), "the registry store is busy: another process held it longer than the wait allows (ERROR_BUSY)",
     false, nullptr},
    {FromWin32(193), "the file is no module this build can load (ERROR_BAD_EXE_FORMAT)", false, nullptr},
    {FromWin32(206), "the file name is too long (ERROR_FILENAME_EXCED_RANGE)", false, nullptr},
    {FromWin32(216), "the module is for another machine type (ERROR_EXE_MACHINE_TYPE_MISMATCH)", false, nullptr},
    {FromWin32(740), "the operation needs an elevated prompt (ERROR_ELEVATION_REQUIRED)", true, nullptr},
    {FromWin32(1009), "the registry is damaged (ERROR_BADDB)", false, nullptr},
    {FromWin32(1016), "the registry could not be read or written (ERROR_REGISTRY_IO_FAILED)", false, nullptr},
    {FromWin32(1018), "the registry key was deleted (ERROR_KEY_DELETED)", false, nullptr},
    {FromWin32(1114), "a DLL's initialisation failed (ERROR_DLL_INIT_FAILED)", false, nullptr},
    {FromWin32(1314), "a privilege the operation needs is not held (ERROR_PRIVILEGE_NOT_HELD)", true, nullptr},
    {FromWin32(1812), "the module has no resources (ERROR_RESOURCE_DATA_NOT_FOUND)", false, nullptr},
    {FromWin32(1813), "no registration resource: the module holds no resource of the type the server asked "
                      "for, such as its registry script (ERROR_RESOURCE_TYPE_NOT_FOUND)", false, nullptr},
    {FromWin32(1814), "the module holds no resource of the name the server asked for "
                      "(ERROR_RESOURCE_NAME_NOT_FOUND)", false, nullptr},
};

// The row of code, an HRESULT; null when there is none.
inline const CodeRow* FindCode(uint32_t code)
{
    for (const CodeRow& row : kCodes)
        if (row.code == code)
            return &row;
    return nullptr;
}

// The row of a Win32 status, by its HRESULT form; null when there is none.
inline const CodeRow* FindStatus(uint32_t status)
{
    return status > 0 && status <= 0xFFFF ? FindCode(FromWin32(status)) : nullptr;
}

// What is said of a registry store that other processes held past the
// bound on waiting for them, boundMs: in whole seconds, as the bound is
// but where a test shortened it.
inline std::string BusyWords(int boundMs)
{
    return "other processes held it for more than " +
           (boundMs % 1000 ? std::to_string(boundMs) + " ms" : std::to_string(boundMs / 1000) + " s");
}

// What is said of a registry store after "registry store PATH: " when a
// call on it ended with status, a Win32 status: the table's words where
// it has them, else detail (the store's own account), else the number.
// busyBoundMs: the bound on waiting that the busy status (ERROR_BUSY) passed.
inline std::string StoreWords(uint32_t status, const std::string& detail, int busyBoundMs)
{
    const uint32_t kBusy = 170;  // ERROR_BUSY, as the registry store gives it
    if (status == kBusy)
        return BusyWords(busyBoundMs);
    const CodeRow* row = FindStatus(status);
    if (row && row->store)
        return row->store;
    if (!detail.empty())
        return detail;
    return "error " + std::to_string((long)status);
}

}  // namespace statuswords

#endif /* TAVRIN_TEXT_STATUSWORDS_H */
