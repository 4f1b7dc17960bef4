/*
 * The names and values of the benchmark's stores, for the programs that
 * write its import files and for the bare SQLite programs that make the
 * same rows: ProgID i, its CLSID, its description and its server path.
 */
#ifndef TAVRIN_BENCH_BENCHSHAPE_H
#define TAVRIN_BENCH_BENCHSHAPE_H

#include <stdio.h>

#include <string>

namespace bench {

inline std::string ProgId(long i)
{
    char text[32];
    snprintf(text, sizeof text, "P%07ld.Control", i);
    return text;
}

inline std::string Clsid(long i)
{
    char text[64];
    snprintf(text, sizeof text, "{%08lX-0000-4000-8000-%012lX}", i, i);
    return text;
}

inline std::string Description(long i)
{
    return "Bench control " + std::to_string(i);
}

// As the file holds it: the backslashes escaped.
inline std::string ServerPathEscaped(long i)
{
    return "C:\\\\Program Files\\\\Bench\\\\server" + std::to_string(i) + ".ocx";
}

inline std::string ServerPath(long i)
{
    return "C:\\Program Files\\Bench\\server" + std::to_string(i) + ".ocx";
}

}  // namespace bench

#endif  // TAVRIN_BENCH_BENCHSHAPE_H
