/*
 * Builds one registry export as text in either format; the two differ only in the header and in
 * how the string data of the hex values is encoded.
 */
#include "support/SampleRegFile.h"

#include "support/TestBytes.h"

namespace testsupport {

const char kRegFileHeader5[] = "Windows Registry Editor Version 5.00\n\n";

std::string SampleRegFile(bool version5)
{
    // Used for the hex(2) and hex(7) data alone: the letter a comes out as 61,00 in version 5 and
    // as 61 in REGEDIT4.
    auto strings = [&](const std::string& utf8) { return HexList(version5 ? Utf16Le(utf8) : utf8); };
    std::string text = version5 ? kRegFileHeader5 : "REGEDIT4\n\n";
    // The List data needs its explicit length of 6, since a plain C string would end at the first
    // embedded NUL.
    text += "; a comment line\n"
            "[HKEY_CLASSES_ROOT\\hal.Control]\n"
            "@=\"Hal \\\"Control\\\" C:\\\\dir\"\n"
            "\n"
            "[HKCR\\hal.Control\\CLSID]\n"
            "@=\"{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}\"\n"
            "\n"
            "[hkey_local_machine\\SOFTWARE\\\\Tavrin\\]\n"
            "\"Count\"=dword:0000002a\n"
            "\"Blob\"=hex:01,02,\\\n"
            "  ff\n"
            "\"Path\"=hex(2):" + strings(std::string("%Root%\\caf\xC3\xA9") + '\0') + "\n"
            "\"List\"=hex(7):" + strings(std::string("a\0bc\0\0", 6)) + "\n"
            "\"Big\"=hex(b):01,00,00,00,\\\n"
            "  00,00,\\\n"
            "\t00 , 00\n"
            "\"Name\"=\"caf\xC3\xA9\"\n"
            "  \"Spaced\" = \"x\"\n";
    return text;
}

}  // namespace testsupport
