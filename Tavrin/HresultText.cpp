/*
 * The one table of failure codes and their words, and the lines built from
 * it. The system's own text, where there is one (FormatMessage on
 * Windows), comes first; the table holds what a user meets when a server
 * fails to register and the system has no words for, and natively all of
 * it.
 */
#include "Tavrin/HresultText.h"

#include "Tavrin/TextAppend.h"

#include <stdint.h>
#include <string.h>

namespace {

struct CodeRow {
    uint32_t code;     // an HRESULT; a Win32 code in its HRESULT form
    const char* words;
    bool rights;       // a right was missing
};

constexpr uint32_t FromWin32(uint32_t code)
{
    return 0x80070000u | (code & 0xFFFFu);
}

const CodeRow kCodes[] = {
    // Generic COM failures.
    {0x8000FFFFu, "an unexpected failure (E_UNEXPECTED)", false},
    {0x80004001u, "not implemented (E_NOTIMPL)", false},
    {0x80004002u, "no such interface is supported (E_NOINTERFACE)", false},
    {0x80004003u, "an invalid pointer (E_POINTER)", false},
    {0x80004004u, "the operation was aborted (E_ABORT)", false},
    {0x80004005u, "an unspecified failure (E_FAIL)", false},
    {0x8000000Au, "the data is not available yet (E_PENDING)", false},
    // Self-registration.
    {0x80040200u, "the server could not register its type library (SELFREG_E_TYPELIB)", false},
    {0x80040201u, "the server could not register one or more of its classes (SELFREG_E_CLASS)", false},
    // The class registrations in the registry.
    {0x80040150u, "a key could not be read from the registry (REGDB_E_READREGDB)", false},
    {0x80040151u, "a key could not be written to the registry (REGDB_E_WRITEREGDB)", true},
    {0x80040152u, "a key was not found in the registry (REGDB_E_KEYMISSING)", false},
    {0x80040153u, "an invalid value for the registry (REGDB_E_INVALIDVALUE)", false},
    {0x80040154u, "the class is not registered (REGDB_E_CLASSNOTREG)", false},
    {0x80040155u, "the interface is not registered (REGDB_E_IIDNOTREG)", false},
    {0x80040156u, "the threading model entry is not valid (REGDB_E_BADTHREADINGMODEL)", false},
    {0x80040110u, "the class does not support aggregation (CLASS_E_NOAGGREGATION)", false},
    {0x80040111u, "the class factory cannot supply the class asked for (CLASS_E_CLASSNOTAVAILABLE)", false},
    {0x800401F0u, "COM was not initialised on this thread (CO_E_NOTINITIALIZED)", false},
    {0x800401F8u, "the DLL of the class was not found (CO_E_DLLNOTFOUND)", false},
    {0x800401F9u, "the DLL of the class is damaged (CO_E_ERRORINDLL)", false},
    {0x80010106u, "COM cannot change the thread's mode once set (RPC_E_CHANGED_MODE)", false},
    // Type libraries.
    {0x8002801Cu, "the type library could not be registered: the registry could not be written "
                  "(TYPE_E_REGISTRYACCESS)", true},
    {0x8002801Du, "the type library is not registered (TYPE_E_LIBNOTREGISTERED)", false},
    {0x80028018u, "the type library's data could not be read (TYPE_E_INVDATAREAD)", false},
    {0x80028019u, "the type library has an old format or is no type library (TYPE_E_UNSUPFORMAT)", false},
    {0x80028CA2u, "the type library's file could not be read or written (TYPE_E_IOERROR)", false},
    {0x80029C4Au, "the type library or its DLL could not be loaded (TYPE_E_CANTLOADLIBRARY)", false},
    {0x80020009u, "an exception occurred (DISP_E_EXCEPTION)", false},
    // Structured storage.
    {0x80030002u, "a file was not found (STG_E_FILENOTFOUND)", false},
    {0x80030005u, "access to a file is denied (STG_E_ACCESSDENIED)", true},
    // Win32 errors, also as the registry and the registry store give them.
    {FromWin32(2), "the file is not found (ERROR_FILE_NOT_FOUND)", false},
    {FromWin32(3), "the path is not found (ERROR_PATH_NOT_FOUND)", false},
    {FromWin32(5), "access is denied (E_ACCESSDENIED)", true},
    {FromWin32(6), "an invalid handle (E_HANDLE)", false},
    {FromWin32(8), "not enough memory (ERROR_NOT_ENOUGH_MEMORY)", false},
    {FromWin32(14), "out of memory (E_OUTOFMEMORY)", false},
    {FromWin32(87), "an invalid argument (E_INVALIDARG)", false},
    {FromWin32(122), "the buffer is too small (ERROR_INSUFFICIENT_BUFFER)", false},
    {FromWin32(123), "the file name is not valid (ERROR_INVALID_NAME)", false},
    {FromWin32(126), "the module, or a DLL it needs, was not found (ERROR_MOD_NOT_FOUND)", false},
    {FromWin32(127), "a function was not found in a DLL (ERROR_PROC_NOT_FOUND)", false},
    {FromWin32(170), "the registry store is busy: another process held it too long (ERROR_BUSY)", false},
    {FromWin32(193), "the file is no module this build can load (ERROR_BAD_EXE_FORMAT)", false},
    {FromWin32(206), "the file name is too long (ERROR_FILENAME_EXCED_RANGE)", false},
    {FromWin32(216), "the module is for another machine type (ERROR_EXE_MACHINE_TYPE_MISMATCH)", false},
    {FromWin32(740), "the operation needs an elevated prompt (ERROR_ELEVATION_REQUIRED)", true},
    {FromWin32(1009), "the registry is damaged (ERROR_BADDB)", false},
    {FromWin32(1016), "the registry could not be read or written (ERROR_REGISTRY_IO_FAILED)", false},
    {FromWin32(1018), "the registry key was deleted (ERROR_KEY_DELETED)", false},
    {FromWin32(1114), "a DLL's initialisation failed (ERROR_DLL_INIT_FAILED)", false},
    {FromWin32(1314), "a privilege the operation needs is not held (ERROR_PRIVILEGE_NOT_HELD)", true},
    {FromWin32(1812), "the module has no resources (ERROR_RESOURCE_DATA_NOT_FOUND)", false},
    {FromWin32(1813), "no registration resource: the module holds no resource of the type the server asked "
                      "for, such as its registry script (ERROR_RESOURCE_TYPE_NOT_FOUND)", false},
    {FromWin32(1814), "the module holds no resource of the name the server asked for "
                      "(ERROR_RESOURCE_NAME_NOT_FOUND)", false},
};

struct FacilityRow {
    unsigned facility;
    const char* words;
};

const FacilityRow kFacilities[] = {
    {0, "generic"},
    {1, "RPC"},
    {2, "OLE Automation"},
    {3, "structured storage"},
    {4, "interface-defined: the server's own codes"},
    {7, "Win32"},
    {8, "Windows"},
    {9, "security"},
    {10, "control"},
    {11, "certificates"},
    {12, "internet"},
    {17, "COM+"},
    {19, ".NET runtime"},
    {23, "side-by-side assemblies"},
};

const CodeRow* FindRow(HRESULT code)
{
    for (const CodeRow& row : kCodes)
        if (row.code == (uint32_t)code)
            return &row;
    return nullptr;
}

const char* FacilityWords(unsigned facility)
{
    for (const FacilityRow& row : kFacilities)
        if (row.facility == facility)
            return row.words;
    return nullptr;
}

bool IsWin32Facility(uint32_t code)
{
    return (code & 0xFFFF0000u) == 0x80070000u;
}

// The system's text for code; for a Win32 error in HRESULT form, also
// the text of the Win32 code itself, which some systems alone have.
size_t SystemWords(uint32_t code, char* out, size_t outSize)
{
    size_t length = PlatformSystemMessage((DWORD)code, out, outSize);
    if (length == 0 && IsWin32Facility(code))
        length = PlatformSystemMessage(code & 0xFFFFu, out, outSize);
    return length;
}

}  // namespace

const char* CodeWords(HRESULT code)
{
    const CodeRow* row = FindRow(code);
    return row ? row->words : nullptr;
}

const char* Win32ErrorWords(DWORD code)
{
    return code > 0 && code <= 0xFFFF ? CodeWords((HRESULT)FromWin32(code)) : nullptr;
}

int IsRightsFailure(HRESULT code)
{
    const CodeRow* row = FindRow(code);
    return row && row->rights;
}

size_t DescribeHresult(HRESULT code, char* out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    const uint32_t value = (uint32_t)code;
    AppendText(out, outSize, &used, "0x%08lx: ", (unsigned long)value);
    char system[512];
    if (SystemWords(value, system, sizeof system) > 0) {
        AppendText(out, outSize, &used, "%s", system);
        return used;
    }
    if (const char* words = CodeWords(code)) {
        AppendText(out, outSize, &used, "%s", words);
        return used;
    }
    const unsigned facility = (value >> 16) & 0x7FF;
    const char* facilityWords = FacilityWords(facility);
    AppendText(out, outSize, &used, "a code this tool does not know, of facility %u", facility);
    if (facilityWords)
        AppendText(out, outSize, &used, " (%s)", facilityWords);
    AppendText(out, outSize, &used, ", code %u within it", (unsigned)(value & 0xFFFF));
    return used;
}

size_t EntryFailureLines(const char* entryName, HRESULT result, char* out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0)
        return 0;
    out[0] = '\0';
    char described[1024];
    DescribeHresult(result, described, sizeof described);
    AppendText(out, outSize, &used, "tavrin: %s() returned %s\n", entryName, described);
    if (!IsRightsFailure(result))
        return used;
    AppendRightsAdvice(out, outSize, &used);
    return used;
}

void AppendRightsAdvice(char* out, size_t outSize, size_t* used)
{
    char store[1024];
    char owner[256];
    if (PlatformRegistryWriteRefused(store, sizeof store, owner, sizeof owner)) {
        if (strcmp(owner, "root") == 0)
            AppendText(out, outSize, used, "tavrin: this user may not change the registry store %s; only root may\n",
                       store);
        else
            AppendText(out, outSize, used,
                       "tavrin: this user may not change the registry store %s; only its owner, %s, or root may\n",
                       store, owner);
    } else if (PlatformProcessElevated() == 0) {
        AppendText(out, outSize, used,
                   "tavrin: this prompt is not elevated; run tavrin from an elevated prompt (Run as administrator)\n");
    }
}
