/*
 * A client of the capture fixture's class: activationclient [MANIFEST]
 * makes the class through CoCreateInstance, inside the activation context
 * of MANIFEST when one is named, and prints the result. Exit 0 when the
 * class was made, 1 when it was not, 2 when the manifest was refused.
 */
#include "Platform.h"

#include "fixtures/CaptureFixture.h"

#include <stdio.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1) {
        ACTCTXW context = {};
        context.cbSize = sizeof context;
        context.lpSource = argv[1];
        HANDLE handle = CreateActCtxW(&context);
        ULONG_PTR cookie = 0;
        if (handle == INVALID_HANDLE_VALUE || !ActivateActCtx(handle, &cookie)) {
            printf("activation context refused: %lu\n", (unsigned long)GetLastError());
            return 2;
        }
    }
    CoInitialize(nullptr);
    CLSID clsid;
    CLSIDFromString(CAPTURE_FIXTURE_CLSID_WIDE, &clsid);
    IUnknown* object = nullptr;
    HRESULT result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&object);
    printf("CoCreateInstance: 0x%08lx\n", (unsigned long)result);
    if (object)
        object->Release();
    return SUCCEEDED(result) ? 0 : 1;
}
