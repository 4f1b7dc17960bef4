/*
 * Splitting and joining of file paths, the way the tool reads its file
 * arguments on every platform: "\\" and "/" both end a directory, and on a
 * double-byte code page the second byte of a character is never taken for
 * a separator or a dot.
 */
#include "Tavrin/Tavrin.h"

#include "platform/AsciiFold.h"

#include <string.h>

namespace {

int IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Length of the character at p: 2 for a lead byte followed by its second
// byte, else 1.
size_t CharLength(const char* p)
{
    return (IsDBCSLeadByte((BYTE)*p) && p[1] != '\0') ? 2 : 1;
}

// Copies count characters of src into a part array, cut to fit.
void CopyPart(char* part, const char* src, size_t count)
{
    if (count > TAVRIN_PART_SIZE - 1)
        count = TAVRIN_PART_SIZE - 1;
    memcpy(part, src, count);
    part[count] = '\0';
}

// Appends text to destination (destSize characters), cut and terminated.
void Append(char* destination, size_t destSize, const char* text)
{
    size_t used = strlen(destination);
    size_t room = destSize - 1 - used;
    size_t len = strlen(text);
    if (len > room)
        len = room;
    memcpy(destination + used, text, len);
    destination[used + len] = '\0';
}

int EndsInSeparator(const char* text)
{
    const char* last = nullptr;
    for (const char* p = text; *p; p += CharLength(p))
        last = p;
    return last && IsSeparator(*last);
}

char FoldAscii(char c)
{
    return asciifold::FoldChar(c);
}

}  // namespace

void SplitPath(const char* path, PathParts* parts)
{
    parts->drive[0] = parts->dir[0] = parts->name[0] = parts->ext[0] = '\0';
    const char* rest = path;
    if (path[0] != '\0' && path[1] == ':') {
        CopyPart(parts->drive, path, 2);
        rest = path + 2;
    }

    const char* afterDir = rest;
    for (const char* p = rest; *p; p += CharLength(p)) {
        if (IsSeparator(*p))
            afterDir = p + 1;
    }
    CopyPart(parts->dir, rest, (size_t)(afterDir - rest));

    const char* dot = nullptr;
    for (const char* p = afterDir; *p; p += CharLength(p)) {
        if (*p == '.')
            dot = p;
    }
    if (dot) {
        CopyPart(parts->name, afterDir, (size_t)(dot - afterDir));
        CopyPart(parts->ext, dot, strlen(dot));
    } else {
        CopyPart(parts->name, afterDir, strlen(afterDir));
    }
}

void JoinPath(char* destination, size_t destSize, const PathParts* parts)
{
    destination[0] = '\0';
    if (parts->drive[0] != '\0') {
        const char drive[3] = {parts->drive[0], ':', '\0'};
        Append(destination, destSize, drive);
    }
    if (parts->dir[0] != '\0') {
        Append(destination, destSize, parts->dir);
        if (!EndsInSeparator(parts->dir)) {
            const char separator[2] = {kPlatformDirSeparator, '\0'};
            Append(destination, destSize, separator);
        }
    }
    Append(destination, destSize, parts->name);
    if (parts->ext[0] != '\0') {
        if (parts->ext[0] != '.')
            Append(destination, destSize, ".");
        Append(destination, destSize, parts->ext);
    }
}

int AsciiEqualNoCaseN(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return 0;
        if (a[i] == '\0')
            return 1;
    }
    return 1;
}

int AsciiEqualNoCase(const char* a, const char* b)
{
    return AsciiEqualNoCaseN(a, b, (size_t)-1);
}
