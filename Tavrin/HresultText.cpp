/*
 * Failure codes in words from the one table of them (StatusWords.h), and
 * the lines built from it. The system's own text, where there is one
 * (FormatMessage on Windows), comes first; the table holds what a user
 * meets when a server fails to register and the system has no words for,
 * and natively all of it.
 */
#include "Tavrin/HresultText.h"

#include "Tavrin/TextAppend.h"
#include "lib/text/StatusWords.h"

#include <stdint.h>
#include <string.h>

namespace {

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
    const statuswords::CodeRow* row = statuswords::FindCode((uint32_t)code);
    return row ? row->words : nullptr;
}

const char* Win32ErrorWords(DWORD code)
{
    const statuswords::CodeRow* row = statuswords::FindStatus(code);
    return row ? row->words : nullptr;
}

int IsRightsFailure(HRESULT code)
{
    const statuswords::CodeRow* row = statuswords::FindCode((uint32_t)code);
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
