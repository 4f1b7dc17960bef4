/*
 * The registry editor file format on its own: what the reader hands a
 * sink for every encoding and data form, the files it refuses and the
 * line it blames, the bytes the writer produces, and that what is written
 * reads back the same.
 */
#include <gtest/gtest.h>

#include "regfile/RegFile.h"
#include "support/SampleRegFile.h"
#include "support/TestBytes.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using regfile::Encoding;
using regfile::KeyPath;

using testsupport::HexList;
using testsupport::Sz;
using testsupport::Utf16Le;
using testsupport::WithCrLf;

// Drives the registry file reader and writer from memory and compares their results as text. On
// the reading side a RecordingSink turns each call into a line, so one string comparison checks
// order, names, types and data at once, also for what arrived before a refusal. Other tests put a
// Source of their own in front of the reader, to give it endless input, a huge number of lines or
// a failure. On the writing side the output pieces are gathered into one string, which is compared
// with literal text or handed back to the reader.
std::string Joined(const KeyPath& path)
{
    std::string out;
    for (std::string_view name : path) {
        if (!out.empty())
            out += '\\';
        out += name;
    }
    return out;
}

// Writes down every call, one line each; can be told to refuse a call.
class RecordingSink : public regfile::Sink {
public:
    bool OpenKey(const KeyPath& path) override { return Note("open " + Joined(path)); }
    bool DeleteKeyTree(const KeyPath& path) override { return Note("delete key " + Joined(path)); }
    // The type is in decimal and the data in hex bytes: a dword of 1 named "after" gives: set
    // "after" 4 01,00,00,00. The expected strings below are in this form.
    bool SetValue(std::string_view name, DWORD type, std::string_view data) override
    {
        return Note("set \"" + std::string(name) + "\" " + std::to_string(type) + " " + HexList(data));
    }
    bool DeleteValue(std::string_view name) override { return Note("delete value \"" + std::string(name) + "\""); }
    // The reader puts this text into its error when a call returns false;
    // ARefusedChangeStopsTheReadAtItsLine looks for it there.
    std::string Failure() const override { return "refused on purpose"; }

    std::string calls;
    // The default of -1 equals no value of count_, which starts at 0, so nothing is refused.
    int refuseCall = -1;  // the 0-based call to refuse

private:
    bool Note(const std::string& call)
    {
        // The count goes up for a refused call too, and that call is not written down: calls holds
        // only what was accepted.
        if (count_++ == refuseCall)
            return false;
        calls += call + "\n";
        return true;
    }
    int count_ = 0;
};

// On failure, calls holds what the sink had taken before the error, and error tells the line and
// the reason.
struct ReadResult {
    bool ok;
    regfile::ReadError error;
    std::string calls;
};

// Reads with a fresh sink, so no call of one read shows up in the next. The default refuses
// nothing.
ReadResult Read(const std::string& bytes, int refuseCall = -1)
{
    RecordingSink sink;
    sink.refuseCall = refuseCall;
    ReadResult r;
    r.ok = regfile::ReadRegFile(bytes, sink, &r.error);
    r.calls = sink.calls;
    return r;
}

// ---------------------------------------------------------------- reading

// The shared sample, in UTF-8 or UTF-16 and with CR LF or LF in the rows
// below, and what only the reader's tests hold: values with no data and
// of a type nobody defined, and a key whose name has quotes, a space and
// an escaped backslash.
std::string SampleExport(bool version5)
{
    return testsupport::SampleRegFile(version5) +
           "\"Empty\"=hex:\n"
           "\"Odd\"=hex(12345):7a,\n"
           "[HKCU\\Software\\A\\\"quoted\" \\\\]\n"
           "\"a\\\"b\\\\c\"=\"esc \\q \\n\\r\"\n";
}

// One expectation for all encodings, since the sink is handed 8-bit text whatever the file holds:
// the é of "café" is c3,a9 also where the file has UTF-16. The type hex(12345) shows as 74565, its
// decimal value. The backslashes at the end of the last key add no name to its path.
const char kSampleCalls[] =
    "open HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\n"
    "set \"\" 1 48,61,6c,20,22,43,6f,6e,74,72,6f,6c,22,20,43,3a,5c,64,69,72,00\n"
    "open HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\CLSID\n"
    "set \"\" 1 7b,36,41,32,46,31,43,33,45,2d,35,42,37,44,2d,34,45,38,41,2d,39,43,30,31,2d,33,44,35,45,37,46,39,"
    "41,31,42,32,43,7d,00\n"
    "open HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin\n"
    "set \"Count\" 4 2a,00,00,00\n"
    "set \"Blob\" 3 01,02,ff\n"
    "set \"Path\" 2 25,52,6f,6f,74,25,5c,63,61,66,c3,a9,00\n"
    "set \"List\" 7 61,00,62,63,00,00\n"
    "set \"Big\" 11 01,00,00,00,00,00,00,00\n"
    "set \"Name\" 1 63,61,66,c3,a9,00\n"
    "set \"Spaced\" 1 78,00\n"
    "set \"Empty\" 3 \n"
    "set \"Odd\" 74565 7a\n"
    "open HKEY_CURRENT_USER\\Software\\A\\\"quoted\" \n"
    "set \"a\"b\\c\" 1 65,73,63,20,5c,71,20,0a,0d,00\n";

TEST(RegFileReader, ReadsEveryEncodingAndEveryDataForm)
{
    struct Row {
        const char* name;
        std::string bytes;
    };
    // The rows carry the same content and differ in header, byte-order mark, character width and
    // line ends. A difference in the calls therefore comes from the decoding alone.
    const Row rows[] = {
        {"version 5, UTF-8", SampleExport(true)},
        {"version 5, UTF-8 with BOM, CR LF", "\xEF\xBB\xBF" + WithCrLf(SampleExport(true))},
        {"version 5, UTF-16LE with BOM, CR LF", "\xFF\xFE" + Utf16Le(WithCrLf(SampleExport(true)))},
        {"version 5, UTF-16LE with BOM, LF", "\xFF\xFE" + Utf16Le(SampleExport(true))},
        {"REGEDIT4", SampleExport(false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadResult r = Read(row.bytes);
        ASSERT_TRUE(r.ok) << "line " << r.error.line << ": " << r.error.reason;
        EXPECT_EQ(kSampleCalls, r.calls);
    }
}

// The reader tells how far it is done with the file at each section:
// the byte where the section's line begins, the byte-order mark counted,
// so that a caller may let go of what lies before it.
TEST(RegFileReader, TellsWhereEachSectionBegins)
{
    // Keeps the recording of the base class and adds the offsets, in the order they are reported.
    class PassedSink : public RecordingSink {
    public:
        void Passed(size_t bytesRead) override { offsets.push_back(bytesRead); }
        std::vector<size_t> offsets;
    };
    // The second section line is indented by two blanks: the offset expected is that of the line,
    // not of its bracket. A deleting section is reported like any other.
    const std::string text = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n"
                             "  [HKEY_CURRENT_USER\\A\\B]\n"
                             "[-HKEY_CURRENT_USER\\C]\n";
    // Where each line holding a section begins, in 8-bit characters.
    const std::vector<size_t> starts = {text.find("[HKEY_CURRENT_USER\\A]"),
                                        text.find("  [HKEY_CURRENT_USER\\A\\B]"), text.find("[-HKEY")};
    struct Row {
        const char* name;
        std::string bytes;
        size_t mark;   // bytes of the byte-order mark
        size_t width;  // bytes per character
        size_t crs;    // CRs before each section line (CR LF files)
    };
    const Row rows[] = {
        {"UTF-8", text, 0, 1, 0},
        {"UTF-8 with BOM, CR LF", "\xEF\xBB\xBF" + WithCrLf(text), 3, 1, 1},
        {"UTF-16LE with BOM, CR LF", "\xFF\xFE" + Utf16Le(WithCrLf(text)), 2, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PassedSink sink;
        regfile::ReadError error;
        ASSERT_TRUE(regfile::ReadRegFile(row.bytes, sink, &error)) << error.reason;
        std::vector<size_t> expected;
        for (size_t start : starts) {
            // Each line end before the section adds crs bytes to the count. The first section
            // starts at character 38 after 2 line ends, so in UTF-16 with CR LF it is at byte 2 +
            // (38 + 2) * 2 = 82, and in UTF-8 with mark and CR LF at 3 + 40 = 43.
            size_t lines = (size_t)std::count(text.begin(), text.begin() + (long)start, '\n');
            expected.push_back(row.mark + (start + lines * row.crs) * row.width);
        }
        EXPECT_EQ(expected, sink.offsets);
    }
}

TEST(RegFileReader, HandsOnTheDeletionsOfAnImport)
{
    // Values below a deleting section reach no sink call, be they set or deleted, until the next
    // section opens a key. "@" is the default value and is handed on with an empty name, and HKCR
    // is handed on as the classes key of HKEY_LOCAL_MACHINE.
    ReadResult r = Read("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_CURRENT_USER\\Software\\App]\n"
                        "\"gone\"=-\n"
                        "@=-\n"
                        "[-HKEY_CURRENT_USER\\Software\\Old]\n"
                        "\"ignored\"=\"in a deleting section\"\n"
                        "\"ignored too\"=-\n"
                        "[-HKCR\\hal.Control]\n"
                        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID]\n"
                        "\"on no key\"=dword:1\n"
                        "[HKEY_USERS\\.DEFAULT]\n"
                        "\"after\"=dword:00000001\n");
    ASSERT_TRUE(r.ok) << "line " << r.error.line << ": " << r.error.reason;
    EXPECT_EQ("open HKEY_CURRENT_USER\\Software\\App\n"
              "delete value \"gone\"\n"
              "delete value \"\"\n"
              "delete key HKEY_CURRENT_USER\\Software\\Old\n"
              "delete key HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\n"
              "delete key HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\n"
              "open HKEY_USERS\\.DEFAULT\n"
              "set \"after\" 4 01,00,00,00\n",
              r.calls);
}

TEST(RegFileReader, FilesOfNothingHoldNothing)
{
    // A file with nothing but blanks or a byte-order mark is read with success and no calls,
    // whereas one with any other first line than a header is refused, as the next test but one
    // shows.
    for (const char* bytes : {"", "\n \t\r\n", "\xFF\xFE", "\xFF\xFE\n\0 \0", "\xEF\xBB\xBF\r\n"}) {
        SCOPED_TRACE(HexList(bytes));
        ReadResult r = Read(bytes);
        EXPECT_TRUE(r.ok) << r.error.reason;
        EXPECT_EQ("", r.calls);
    }
}

TEST(RegFileReader, KeyNamesOfTheLongestLengthAreTaken)
{
    // 255 characters is the last length accepted; the table of refusals below has 256. The limit
    // is on each name and not on the whole path, which is why two such names stand in one.
    std::string longest(255, 'k');
    ReadResult r = Read("REGEDIT4\n[HKEY_CURRENT_USER\\" + longest + "\\" + longest + "]\n");
    ASSERT_TRUE(r.ok) << r.error.reason;
    EXPECT_EQ("open HKEY_CURRENT_USER\\" + longest + "\\" + longest + "\n", r.calls);

    std::string deepest = "[HKEY_CURRENT_USER";
    // The depth counts the names below the root: kMaxKeyDepth of them are taken, and one more is
    // refused.
    for (size_t i = 0; i < regfile::kMaxKeyDepth; i++)
        deepest += "\\d";
    EXPECT_TRUE(Read("REGEDIT4\n" + deepest + "]\n").ok);
    EXPECT_FALSE(Read("REGEDIT4\n" + deepest + "\\d]\n").ok);
}

// A file that fits no form, or that the store refuses, stops at the line to
// blame; what went to the sink before it is the caller's to undo.
TEST(RegFileReader, RefusesABadLineAndNamesIt)
{
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    const std::string good = "[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"1\"\r\n";
    const std::string goodCalls = "open HKEY_CURRENT_USER\\A\nset \"v\" 1 31,00\n";
    // For rows in UTF-16. Where a row needs a NUL or half a surrogate pair, it builds its string
    // with an explicit length, because a plain literal would end at the first NUL; such a length
    // has to be changed together with the text.
    auto wide = [](const std::string& text) { return "\xFF\xFE" + Utf16Le(text); };
    struct Row {
        const char* name;
        std::string bytes;
        int64_t line;
        // Needs only to be contained in the reader's reason, which may say more.
        const char* reason;
        std::string calls;
    };
    const Row rows[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\n", 1, "not a registry file", ""},
        {"other header", "Windows Registry Editor Version 4.00\n", 1, "not a registry file", ""},
        {"unknown root", header + good + "[HKEY_NOWHERE\\A]\r\n", 5, "unknown root key", goodCalls},
        {"root without its prefix", header + "[LOCAL_MACHINE\\A]\r\n", 3, "unknown root key", ""},
        {"256-character key name", header + good + "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\r\n", 5,
         "key name longer than 255 characters", goodCalls},
        {"256-character name to delete", header + "[-HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\r\n", 3,
         "key name longer than 255 characters", ""},
        {"section without ']'", header + good + "[HKEY_CURRENT_USER\\B\r\n", 5, "section without ']'", goodCalls},
        {"value outside a section", header + "\"v\"=\"1\"\r\n", 3, "value outside any section", ""},
        {"neither section nor value", header + good + "v=1\r\n", 5, "neither a section nor a value", goodCalls},
        {"no '='", header + good + "\"w\" \"2\"\r\n", 5, "'=' expected after the value name", goodCalls},
        {"unterminated name", header + good + "\"w\r\n", 5, "unterminated value name", goodCalls},
        {"unterminated string", header + good + "\"w\"=\"2\r\n", 5, "unterminated string", goodCalls},
        {"text after the string", header + good + "\"w\"=\"2\" x\r\n", 5, "text after the string", goodCalls},
        {"bad dword", header + good + "\"w\"=dword:123456789\r\n", 5, "bad dword", goodCalls},
        {"dword not hex", header + good + "\"w\"=dword:12g\r\n", 5, "bad dword", goodCalls},
        {"bad hex type", header + good + "\"w\"=hex(x):00\r\n", 5, "bad hex type", goodCalls},
        {"no ':' after hex", header + good + "\"w\"=hex 00\r\n", 5, "':' expected after hex", goodCalls},
        {"hex byte of three digits", header + good + "\"w\"=hex:001\r\n", 5, "bad hex data", goodCalls},
        {"empty hex byte", header + good + "\"w\"=hex:00,,01\r\n", 5, "bad hex data", goodCalls},
        {"bad continuation line", header + good + "\"w\"=hex:00,\\\r\n  zz\r\n", 5, "bad hex data", goodCalls},
        {"unknown data", header + good + "\"w\"=qword:1\r\n", 5, "unknown value data", goodCalls},
        // U+D800 alone in a key name: it stands for no byte of the 8-bit text.
        {"lone high surrogate in a name", wide(header + good) + std::string("[\0H\0K\0C\0U\0\\\0\x00\xD8]\0\r\0\n\0", 20),
         5, "lone surrogate", goodCalls},
        {"lone low surrogate past the bytes", wide(header + good) + std::string("@\0=\0\"\0\x00\xDD\"\0", 10), 5,
         "lone surrogate", goodCalls},
        {"lone surrogate in string data", header + good + "\"w\"=hex(1):41,00,00,d8,00,00\r\n", 5, "lone surrogate",
         goodCalls},
        // Names with a NUL would read as their part before it.
        {"NUL in a key name", header + good + std::string("[HKEY_CURRENT_USER\\a\0b]\r\n", 25), 5,
         "key name holds a NUL", goodCalls},
        {"NUL in a key name to delete", header + good + std::string("[-HKCU\\a\0b]\r\n", 14), 5,
         "key name holds a NUL", goodCalls},
        {"NUL in a UTF-16 key name", wide(header + good) + Utf16Le(std::string("[HKCU\\a\0b]\r\n", 13)), 5,
         "key name holds a NUL", goodCalls},
        {"NUL in a value name", header + good + std::string("\"a\0b\"=\"1\"\r\n", 11), 5, "value name holds a NUL",
         goodCalls},
        {"NUL in a value name to delete", header + good + std::string("\"a\0b\"=-\r\n", 9), 5,
         "value name holds a NUL", goodCalls},
        // The registry keeps its root keys whatever it is asked.
        {"deleting a root key", header + good + "[-HKEY_LOCAL_MACHINE]\r\n", 5, "a root key cannot be deleted",
         goodCalls},
        {"deleting a root key by its short name", header + good + "[-HKCU\\]\r\n", 5,
         "a root key cannot be deleted", goodCalls},
        {"deleting the classes root", header + good + "[-HKEY_CLASSES_ROOT]\r\n", 5, "a root key cannot be deleted",
         goodCalls},
        {"deleting the key the classes root shows", header + good + "[-hkey_local_machine\\Software\\CLASSES]\r\n",
         5, "a root key cannot be deleted", goodCalls},
        {"a line past the longest", header + good + "\"w\"=\"" + std::string(regfile::kMaxLineBytes, 'x') + "\"\r\n", 5,
         "line longer than 16 MiB", goodCalls},
        {"value data past the most", header + good + "\"w\"=hex:" + [] {
             // Lines of a MiB of data each, continued until one byte more than the most.
             std::string line;
             // 2^20 bytes of data take 3 MiB of text, so each line stays below the longest a line
             // may be and the limit on the data is the one that is hit.
             for (size_t i = 0; i < (1 << 20); i++)
                 line += "00,";
             std::string lines;
             // One line for each MiB allowed brings the data exactly to the limit; the single 00
             // after them is the byte too many.
             for (size_t i = 0; i < (regfile::kMaxValueBytes >> 20); i++)
                 lines += line + "\\\r\n  ";
             return lines + "00\r\n";
         }(), 5, "value data longer than 16 MiB", goodCalls},
        {"a first line longer than any header", std::string(regfile::kMaxFirstLineBytes + 1, 'W') + "\n", 1,
         "not a registry file", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadResult r = Read(row.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(row.line, r.error.line);
        EXPECT_NE(std::string::npos, r.error.reason.find(row.reason)) << r.error.reason;
        // What the sink took before the bad line is still there: the reader undoes nothing.
        EXPECT_EQ(row.calls, r.calls);
    }
}

// Bytes without end, as from a device, and how many of them were asked for.
class EndlessSource : public regfile::Source {
public:
    EndlessSource(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
    long Read(char* buffer, size_t size) override
    {
        // Copies what is left of head and fills the rest of the buffer. With 3 bytes of head left
        // and a size of 10, that is 3 bytes of head and 7 of fill; once head is used up, n is 0
        // and the whole buffer is fill.
        size_t n = std::min(size, head_.size());
        memcpy(buffer, head_.data(), n);
        head_.erase(0, n);
        memset(buffer + n, fill_, size - n);
        read += size;
        // A full buffer each time, so the reader meets no end of file and has to stop by its own
        // limits.
        return (long)size;
    }
    size_t read = 0;

private:
    std::string head_;
    char fill_;
};

// Whatever a file holds, the reader takes no more of it than a line's
// worth: a file that is none is refused at its first line, and a line
// without end at the longest a line may be.
TEST(RegFileReader, ReadsABoundedPartOfAFileWithoutEnd)
{
    struct Row {
        const char* name;
        std::string head;
        char fill;
        int64_t line;
        const char* reason;
        // Above the length limit by some room, because the reader asks for bytes in blocks and may
        // hold more than the line it refuses.
        size_t most;  // bytes that may be read before the refusal
    };
    // 1 MiB, the unit of that room: one for a file refused at its first line, two on top of the
    // longest line for the others.
    const size_t piece = 1 << 20;
    const Row rows[] = {
        {"NUL bytes", "", '\0', 1, "not a registry file", piece},
        {"a byte-order mark, then NULs", "\xFF\xFE", '\0', 1, "not a registry file", piece},
        {"a header, then one endless line", "REGEDIT4\r\n[HKCU\\A]\r\n\"v\"=\"", 'x', 3, "line longer than 16 MiB",
         regfile::kMaxLineBytes + 2 * piece},
        {"a header, then endless blanks", "REGEDIT4\n", ' ', 2, "line longer than 16 MiB",
         regfile::kMaxLineBytes + 2 * piece},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EndlessSource source(row.head, row.fill);
        RecordingSink sink;
        regfile::ReadError error;
        EXPECT_FALSE(regfile::ReadRegFile(source, sink, &error));
        EXPECT_EQ(row.line, error.line);
        EXPECT_EQ(row.reason, error.reason);
        // The input was delivered without failure; it is the content that is refused. The flag is
        // for a source that fails, as in TellsASourceThatFailed.
        EXPECT_FALSE(error.unreadable);
        EXPECT_LE(source.read, row.most);
    }
}

// Line numbers past 2^31: a file of that many lines is 2 GiB of line ends,
// seconds of reading, hence a suite of its own named *Long.
TEST(RegFileReaderLong, CountsLinesPastTwoToThe31)
{
    class ManyLines : public regfile::Source {
    public:
        // Produces the stream in three stretches, the header, the line ends and the bad line,
        // without holding it in memory. at_ is the position in the whole stream, so a call may end
        // anywhere and the next goes on from there.
        long Read(char* buffer, size_t size) override
        {
            const char head[] = "REGEDIT4\n";
            const char tail[] = "bad\n";
            size_t n = 0;
            for (; n < size && at_ < sizeof head - 1; n++, at_++)
                buffer[n] = head[at_];
            if (n < size && at_ < kLines) {
                // The smaller of the room left in the buffer and the line ends still due, taken in
                // 64 bits as the latter is more than 2^31 at first.
                size_t ends = (size_t)std::min<uint64_t>(size - n, kLines - at_);
                memset(buffer + n, '\n', ends);
                n += ends;
                at_ += ends;
            }
            // The test of n comes first for a reason: while line ends are still due the buffer is
            // full here, so the unsigned at_ - kLines is not reached before at_ has come to
            // kLines.
            for (; n < size && at_ - kLines < sizeof tail - 1; n++, at_++)
                buffer[n] = tail[at_ - kLines];
            // After the tail this is 0, which ends the file.
            return (long)n;
        }
        // Bytes before the bad line: the header's and as many line ends
        // as make the bad line the (2^31 + 2)th.
        const uint64_t kLines = (1ull << 31) + 1 + 8;

    private:
        uint64_t at_ = 0;
    };
    ManyLines source;
    RecordingSink sink;
    regfile::ReadError error;
    EXPECT_FALSE(regfile::ReadRegFile(source, sink, &error));
    EXPECT_EQ((1ll << 31) + 2, error.line);
    EXPECT_EQ("neither a section nor a value", error.reason);
}

// A source that fails is told apart from a file that does not parse.
TEST(RegFileReader, TellsASourceThatFailed)
{
    // Delivers a good beginning once and fails on the next call, so the error comes in the middle
    // of a file that parsed well so far.
    class FailingSource : public regfile::Source {
    public:
        long Read(char* buffer, size_t size) override
        {
            if (given_)
                return -1;
            given_ = true;
            const char head[] = "REGEDIT4\n[HKCU\\A]\n";
            size_t n = std::min(size, sizeof head - 1);
            memcpy(buffer, head, n);
            return (long)n;
        }
        // This text is expected unchanged as the reason of the error, in place of a complaint
        // about the content.
        std::string Failure() const override { return "Input/output error"; }

    private:
        bool given_ = false;
    };
    FailingSource source;
    RecordingSink sink;
    regfile::ReadError error;
    EXPECT_FALSE(regfile::ReadRegFile(source, sink, &error));
    EXPECT_TRUE(error.unreadable);
    EXPECT_EQ("Input/output error", error.reason);
}

TEST(RegFileReader, SurrogatesThatStandForBytesBecomeThoseBytes)
{
    // U+DC80 and U+DCFF in a name and in string data: the bytes 0x80, 0xFF.
    std::string text = std::string("\xFF\xFE") + Utf16Le("REGEDIT4\r\n[HKCU\\") + std::string("\x80\xDC\xFF\xDC", 4) +
                       Utf16Le("]\r\n\"v\"=\"") + std::string("\x80\xDC", 2) + Utf16Le("\"\r\n");
    // The low byte of such a surrogate is the byte it stands for: U+DC80 gives 80. This is how
    // text that is not UTF-8 can pass through a UTF-16 file.
    ReadResult r = Read(text);
    ASSERT_TRUE(r.ok) << r.error.reason;
    EXPECT_EQ("open HKEY_CURRENT_USER\\\x80\xFF\nset \"v\" 1 80,00\n", r.calls);

    // The same in hex data, beside a true pair: 80,dc becomes the byte 80, while 3d,d8,00,de is
    // U+D83D with U+DE00, that is U+1F600, and becomes f0,9f,98,80. The last 00,00 shrinks to a
    // single terminator.
    r = Read("Windows Registry Editor Version 5.00\n[HKCU]\n\"v\"=hex(2):80,dc,3d,d8,00,de,00,00\n");
    ASSERT_TRUE(r.ok) << r.error.reason;
    EXPECT_EQ("open HKEY_CURRENT_USER\nset \"v\" 2 80,f0,9f,98,80,00\n", r.calls);
}

TEST(RegFileReader, ARefusedChangeStopsTheReadAtItsLine)
{
    ReadResult r = Read("REGEDIT4\n\n[HKCU\\A]\n\"v\"=\"1\"\n\"w\"=-\n", 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(5, r.error.line);
    EXPECT_NE(std::string::npos, r.error.reason.find("refused on purpose")) << r.error.reason;
    EXPECT_EQ("open HKEY_CURRENT_USER\\A\nset \"v\" 1 31,00\n", r.calls);
}

// ---------------------------------------------------------------- writing

struct Written {
    std::string bytes;
    // The size of each piece as it came from the writer, in order; together they make up bytes.
    std::vector<size_t> pieces;
};

// Sections as (path, values) pairs, through a writer.
struct Section {
    std::string path;
    struct Val {
        std::string name;
        DWORD type;
        std::string data;
    };
    std::vector<Val> values;
};

// Called through the macro below, which names the caller's line.
Written Write_(const char* file, int line, Encoding encoding, const std::vector<Section>& sections)
{
    ::testing::ScopedTrace caller(file, line, "called from here");
    Written w;
    // Takes each piece the writer gives out and returns true, which tells it to go on. Both lists
    // are filled during the calls below, and w is handed back only after Finish.
    regfile::Writer writer(encoding, [&](const char* data, size_t size) {
        w.bytes.append(data, size);
        w.pieces.push_back(size);
        return true;
    });
    for (const Section& s : sections) {
        EXPECT_TRUE(writer.Key(s.path));
        for (const Section::Val& v : s.values)
            EXPECT_TRUE(writer.Value(v.name, v.type, v.data));
    }
    EXPECT_TRUE(writer.Finish());
    return w;
}
// Takes any number of arguments because the preprocessor splits a braced list at its commas;
// __VA_ARGS__ puts the pieces together again.
#define Write(...) Write_(__FILE__, __LINE__, __VA_ARGS__)

// One value for each way of writing data, a name and a string beyond ASCII, and a key without
// values, which must still get its section.
const std::vector<Section> kSmallTree = {
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control",
     {{"", REG_SZ, Sz("a \"b\" \\c")},
      {"Count", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"Path", REG_EXPAND_SZ, Sz("%A%")},
      {"Bin", REG_BINARY, "\x01\xfe"},
      {"caf\xC3\xA9", REG_SZ, Sz("\xE2\x82\xAC")}}},
    {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\Empty", {}},
};

// Expandable strings are written as the bytes of their UTF-16 text even in a UTF-8 file, so "%A%"
// with its terminator takes eight bytes. The dword bytes 2a,00,00,00 are turned into the number
// 0000002a. A blank line ends each section, the last one included.
const char kSmallTreeText[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control]\n"
    "@=\"a \\\"b\\\" \\\\c\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
    "\"Bin\"=hex:01,fe\n"
    "\"caf\xC3\xA9\"=\"\xE2\x82\xAC\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\hal.Control\\Empty]\n"
    "\n";

TEST(RegFileWriter, WritesTheEditorsFormatInBothEncodings)
{
    EXPECT_EQ(kSmallTreeText, Write(Encoding::kUtf8, kSmallTree).bytes);
    // The UTF-16 form is more than wider characters: it also has a byte-order mark and CR LF, and
    // the UTF-8 form has neither.
    EXPECT_EQ("\xFF\xFE" + Utf16Le(WithCrLf(kSmallTreeText)), Write(Encoding::kUtf16, kSmallTree).bytes);
    // Without any section, the header and its blank line are still written.
    EXPECT_EQ("Windows Registry Editor Version 5.00\n\n", Write(Encoding::kUtf8, {}).bytes);
}

// Each byte is its own index, so a byte lost or doubled at a line break shows at once. The values
// start again at 0 after 255.
std::string Bytes(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++)
        out += (char)i;
    return out;
}

// Long hex data breaks where the editor breaks it: a line ends, with ",\",
// once it reaches column 77, and its bytes go on after two blanks.
TEST(RegFileWriter, WrapsHexDataAsTheEditorDoes)
{
    struct Row {
        const char* name;
        DWORD type;
        size_t bytes;
        const char* lines;
    };
    // The comma counts towards the column. "b24"=hex: is 10 characters; 22 bytes bring it to 76
    // and the 23rd to 79, so the break follows that one. "b100"=hex: is 11, and 22 bytes reach 77
    // exactly. A continuation line holds 25 bytes: 2 + 25 * 3 = 77. The last byte has no comma and
    // starts no new line, which is why b23 stays on one.
    const Row rows[] = {
        {"b1", REG_BINARY, 1, "\"b1\"=hex:00\n"},
        {"b23", REG_BINARY, 23,
         "\"b23\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16\n"},
        {"b24", REG_BINARY, 24,
         "\"b24\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
         "  17\n"},
        {"b100", REG_BINARY, 100,
         "\"b100\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
         "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
         "  2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,\\\n"
         "  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59,5a,5b,5c,5d,5e,5f,60,\\\n"
         "  61,62,63\n"},
        {"longername_abcdefghij", REG_BINARY, 60,
         "\"longername_abcdefghij\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,\\\n"
         "  11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,\\\n"
         "  2a,2b,2c,2d,2e,2f,30,31,32,33,34,35,36,37,38,39,3a,3b\n"},
        {"q", REG_QWORD, 8, "\"q\"=hex(b):00,01,02,03,04,05,06,07\n"},
        {"", REG_NONE, 26,
         "@=hex(0):00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
         "  17,18,19\n"},
        // Characters, not bytes, count towards the column.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", REG_BINARY, 24,
         "\"\xC3\xA9\xC3\xA9\xC3\xA9\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
         "  17\n"},
        {"e", REG_BINARY, 0, "\"e\"=hex:\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\W]\n";
        std::string text = Write(Encoding::kUtf8, {{"HKEY_CURRENT_USER\\W", {{row.name, row.type, Bytes(row.bytes)}}}})
                               .bytes;
        // The whole text is compared, so the blank line that closes the section is checked as
        // well.
        EXPECT_EQ(header + row.lines + "\n", text);
    }
    // Strings in hex are wrapped by their UTF-16 bytes.
    std::string expand = Write(Encoding::kUtf16, {{"HKEY_CURRENT_USER\\W", {{"s", REG_EXPAND_SZ, std::string(30, 'x')}}}})
                             .bytes;
    // "s"=hex(2): is 11 characters, and 22 bytes at three each reach column 77: the break comes
    // after eleven x, not after 22.
    EXPECT_NE(std::string::npos,
              expand.find(Utf16Le("\"s\"=hex(2):78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,78,00,"
                                  "78,00,\\\r\n  78,00,")));
}

TEST(RegFileWriter, HandsOutPiecesThatEndAtLineEnds)
{
    std::vector<Section> many;
    // Enough text that the writer cannot hold it back for a single piece, which the count of
    // pieces below makes sure of.
    for (int i = 0; i < 5000; i++)
        many.push_back({"HKEY_CURRENT_USER\\Key" + std::to_string(i), {{"v", REG_BINARY, Bytes(100)}}});
    for (Encoding encoding : {Encoding::kUtf8, Encoding::kUtf16}) {
        SCOPED_TRACE(encoding == Encoding::kUtf8 ? "UTF-8" : "UTF-16");
        Written w = Write(encoding, many);
        ASSERT_GT(w.pieces.size(), 2u) << "a big file is handed out in pieces";
        size_t at = 0;
        for (size_t piece : w.pieces) {
            at += piece;
            // at is the end of the piece just added. In UTF-16LE a line feed is the two bytes
            // 0a,00, so it begins two bytes before the end, and in UTF-8 one.
            ASSERT_EQ('\n', w.bytes[at - (encoding == Encoding::kUtf16 ? 2 : 1)]);
        }
        ReadResult r = Read(w.bytes);
        ASSERT_TRUE(r.ok) << r.error.reason;
        // The last key, found again with its data, shows that the joined pieces are complete to
        // the end.
        EXPECT_NE(std::string::npos, r.calls.find("open HKEY_CURRENT_USER\\Key4999\nset \"v\" 3 00,01,"));
    }
}

TEST(RegFileWriter, StopsWhenTheOutputFails)
{
    int calls = 0;
    // Refuses the very first piece. The writer has to remember that: the later calls fail too, and
    // the output is not called a second time.
    regfile::Writer writer(Encoding::kUtf8, [&](const char*, size_t) {
        calls++;
        return false;
    });
    // Each byte takes three characters as hex, about 300,000 in all, so the output is called while
    // Value is still running.
    std::string big(100000, 'x');
    EXPECT_FALSE(writer.Value("big", REG_BINARY, big));
    EXPECT_FALSE(writer.Key("HKEY_CURRENT_USER"));
    EXPECT_FALSE(writer.Finish());
    EXPECT_EQ(1, calls);
}

// Values the "..." form cannot hold, or only just, and names the format has
// to escape: whatever is written, in either encoding, reads back as the
// same names, types and bytes.
TEST(RegFileWriter, WhatIsWrittenReadsBackTheSame)
{
    struct Row {
        const char* name;
        DWORD type;
        std::string data;
    };
    // The bytes must come back exactly, not just the text: "abc" without a terminator may not gain
    // one, a string of no bytes stays empty, and a dword of three bytes may not grow to four. Data
    // with a NUL inside is built with an explicit length, which counts the NULs.
    const Row rows[] = {
        {"plain", REG_SZ, Sz("text")},
        {"unterminated", REG_SZ, "abc"},
        {"no bytes", REG_SZ, ""},
        {"inner NUL", REG_SZ, std::string("a\0b\0", 4)},
        {"line breaks", REG_SZ, Sz("one\ntwo\r\n")},
        {"not UTF-8", REG_SZ, Sz("\xff\xfe")},
        {"UTF-8", REG_SZ, Sz("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"expand, astral", REG_EXPAND_SZ, Sz("%x%\xF0\x9F\x98\x80")},
        {"expand, stray bytes", REG_EXPAND_SZ, Sz("\xC3\x28\xED\xA0\x80\x80")},
        {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"short dword", REG_DWORD, "\x01\x02\x03"},
        {"long binary", REG_BINARY, Bytes(200)},
        {"empty binary", REG_BINARY, ""},
        {"qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8)},
        {"odd type", 0x12345, "z"},
        {"highest type", 0xffffffff, "z"},
        {"Quote\"d \\name", REG_SZ, Sz("q")},
        {"name\nwith\rbreaks", REG_SZ, Sz("b")},
        {"stray \xff byte", REG_SZ, Sz("b")},
        // Past sixteen bytes, where the text is tested and widened a block
        // at a time: what to escape, bytes that are not ASCII, and what
        // keeps a text from its "..." form, at and around a block's edge.
        {"escapes at the edges of long runs", REG_SZ,
         std::string(15, 'a') + "\\" + std::string(16, 'b') + "\"" + std::string(17, 'c') + "\\\"" +
             std::string(33, 'd') + '\0'},
        {"a long name, caf\xC3\xA9, a line\nbreak, a \"quote\" and a \\ in it", REG_SZ, Sz("n")},
        {"not ASCII after long runs", REG_SZ,
         std::string(16, 'x') + "caf\xC3\xA9" + std::string(23, 'y') + "\xE2\x82\xAC" + std::string(40, 'z') + '\0'},
        {"a stray byte after long runs", REG_SZ, std::string(31, 's') + "\xff" + std::string(16, 't') + '\0'},
        {"a NUL after a long run", REG_SZ, std::string(20, 'n') + '\0' + std::string(20, 'm') + '\0'},
        {"a line break after a long run", REG_SZ, std::string(32, 'l') + "\n" + '\0'},
        {"long expand, not ASCII", REG_EXPAND_SZ, std::string(18, '%') + "\xC3\xA9" + std::string(16, 'e') + '\0'},
        {"", REG_SZ, Sz("default set last")},
    };
    // Characters that mean something elsewhere in the format: a bracket inside the section's
    // brackets, a dash, which deletes only in front of the root, a semicolon, and a blank at the
    // end that must not be trimmed. The last name holds a byte that is not UTF-8.
    const char* const keyNames[] = {"[brackets]", "trailing space ", "-dash", "semi;colon", "cl\xC3\xA9",
                                    "stray \xff"};
    std::vector<Section> sections;
    std::string expected;
    for (const char* key : keyNames) {
        sections.push_back({std::string("HKEY_CURRENT_USER\\Software\\") + key, {}});
        expected += std::string("open HKEY_CURRENT_USER\\Software\\") + key + "\n";
        for (const Row& row : rows) {
            sections.back().values.push_back({row.name, row.type, row.data});
            // Built in the form RecordingSink writes, and in the same order as the sections, so a
            // change to either format has to be made in both places.
            expected += "set \"" + std::string(row.name) + "\" " + std::to_string(row.type) + " " + HexList(row.data) +
                        "\n";
        }
    }
    for (Encoding encoding : {Encoding::kUtf8, Encoding::kUtf16}) {
        SCOPED_TRACE(encoding == Encoding::kUtf8 ? "UTF-8" : "UTF-16");
        ReadResult r = Read(Write(encoding, sections).bytes);
        ASSERT_TRUE(r.ok) << "line " << r.error.line << ": " << r.error.reason;
        // The same expectation serves both encodings: nothing of the file's encoding may show in
        // what is read back.
        EXPECT_EQ(expected, r.calls);
    }
}

}  // namespace
