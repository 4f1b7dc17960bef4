/*
 * Splitting and joining of file paths, the way the tool reads its file
 * arguments on every platform: "\\" and "/" both end a directory, and on a
 * double-byte code page the second byte of a character is never taken for
 * a separator or a dot.
 */
#include "Tavrin/PathParts.h"

#include "Platform.h"
#include "lib/text/AsciiFold.h"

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

// Where each part of a path lies in it, uncut.
struct Span {
    const char* start;
    size_t length;
};

struct PartSpans {
    Span drive, dir, name, ext;
};

void FindParts(const char* path, PartSpans* spans)
{
    const char* rest = path;
    spans->drive = {path, 0};
    if (path[0] != '\0' && path[1] == ':') {
        spans->drive.length = 2;
        rest = path + 2;
    }

    const char* afterDir = rest;
    for (const char* p = rest; *p; p += CharLength(p)) {
        if (IsSeparator(*p))
            afterDir = p + 1;
    }
    spans->dir = {rest, (size_t)(afterDir - rest)};

    const char* dot = nullptr;
    for (const char* p = afterDir; *p; p += CharLength(p)) {
        if (*p == '.')
            dot = p;
    }
    if (dot) {
        spans->name = {afterDir, (size_t)(dot - afterDir)};
        spans->ext = {dot, strlen(dot)};
    } else {
        spans->name = {afterDir, strlen(afterDir)};
        spans->ext = {afterDir + spans->name.length, 0};
    }
}

}  // namespace

void SplitPath(const char* path, PathParts* parts)
{
    PartSpans spans;
    FindParts(path, &spans);
    CopyPart(parts->drive, spans.drive.start, spans.drive.length);
    CopyPart(parts->dir, spans.dir.start, spans.dir.length);
    CopyPart(parts->name, spans.name.start, spans.name.length);
    CopyPart(parts->ext, spans.ext.start, spans.ext.length);
}

int PathPartsFit(const char* path)
{
    PartSpans spans;
    FindParts(path, &spans);
    return spans.dir.length < TAVRIN_PART_SIZE && spans.name.length < TAVRIN_PART_SIZE &&
           spans.ext.length < TAVRIN_PART_SIZE;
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
