/*
 * End-to-end tests of the registry lookup of -u and -f and of the listing
 * of -l, in both modes of E2eHarness.h.
 *
 * Every row seeds registry entries, runs the tool once and checks its
 * standard output, its exit code and the calls the fixture modules logged.
 * Natively a row's entries are its own store, given through
 * TAVRIN_REGISTRY. Under Wine the registry is the run's one prefix: the
 * entries of every row are imported in one go before the first row runs,
 * in the registry view of the tool under test (a row's otherView entries
 * in the other bitness's view), so every name a row seeds carries the
 * row's own prefix, and no row can find another's entries, nor an entry
 * that Wine itself has.
 *
 * Templates, in entries, arguments and expected texts:
 *
 *   {p} {P}      the row's prefix, "tvq" and the row's index, in small
 *                letters and in capitals
 *   {c1} {c2}    two CLSID texts of the row's own
 *   {dir} {sep}  the directory the tool runs in, as the tool sees it, and
 *                the platform's path separator
 *   {bits} {obits} {obuild}
 *                the bitnesses and the other build's name, as FillBits
 *   {Eacute} {eacute}
 *                the Latin-1 letters 0xC9 and 0xE9, which the Windows build
 *                sees at the same bytes in its code page, Windows-1252. In
 *                entries and in expected texts they are those bytes; in
 *                arguments natively too, under Wine their UTF-8 form, which
 *                Wine turns into the same bytes for the program.
 *
 * Entries are regedit's text without its header line, plus one shorthand:
 * expand_sz:"TEXT" is the data of a REG_EXPAND_SZ holding TEXT, written out
 * as hex(2) once the templates in it are filled in. The file given to Wine's
 * regedit is UTF-16LE, the form in which its hex(2) data is UTF-16 as in
 * the native store.
 */
#include "E2eCase.h"
#include "E2eMessages.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// ---------------------------------------------------------------- registry entries

const char kClasses[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";

// A section of the classes root (key empty) or of a key below it.
std::string Section(const std::string& key, const std::string& lines = "")
{
    return "[" + std::string(kClasses) + (key.empty() ? "" : "\\" + key) + "]\n" + lines + "\n";
}

std::string ProgId(const std::string& name, const std::string& clsid)
{
    return Section(name + "\\CLSID", "@=\"" + clsid + "\"\n");
}

std::string Server(const std::string& clsid, const std::string& path)
{
    return Section("CLSID\\" + clsid + "\\InprocServer32", "@=\"" + path + "\"\n");
}

// A ProgID, its CLSID and the server registered for it.
std::string Object(const std::string& progId, const std::string& clsid, const std::string& path)
{
    return ProgId(progId, clsid) + Server(clsid, path);
}

// A file type's key, as installers write them: a description, an icon and
// a shell verb, and no class.
std::string FileType(const std::string& name)
{
    return Section(name, "@=\"Tavrin Test Package\"\n") + Section(name + "\\DefaultIcon", "@=\"x.dll,0\"\n") +
           Section(name + "\\shell\\Open\\command", "@=\"x.exe /I \\\"%1\\\"\"\n");
}

// Where rows register their servers; only rows that load one place it.
const std::string kSrv = "{dir}{sep}srv{sep}server.ocx";
const std::string kSrvA = "{dir}{sep}srv{sep}a.ocx";
const std::string kSrvB = "{dir}{sep}srv{sep}b.ocx";

// Servers named after the row, which the lookup by file name finds.
const std::string kOwn = "{dir}{sep}srv{sep}{p}.ocx";
const std::string kOwnElsewhere = "{dir}{sep}old{sep}{p}.ocx";

// Longer than the tool's 1024-character arrays, terminator included.
const std::string kTooLong = std::string(1100, '7');

// Values of the classes root around one whose name does not fit the tool's
// name array. Cut to what fits, that name would still be a ProgID of the
// object {p}b; the tool must see no name at all there, and go on.
const std::string kLongValueName = "{p}b.L" + std::string(1100, 'l');
const std::string kAroundLongName =
    Section("", "\"{p}v.One\"=\"1\"\n\"" + kLongValueName + "\"=\"2\"\n\"{p}v.Two\"=\"3\"\n");

// ---------------------------------------------------------------- expected texts

// Standard error's advice to a user who may not change the store, which
// root made.
const std::string kStoreRefused = "tavrin: this user may not change the registry store {store}; only root may\n";

// Standard error when a user who may not change the store looks an object
// up: where the lookup looked, and why it can find nothing.
const std::string kShutOut = Searched("{p}") + "\n" + kFullAccessRefused + kStoreRefused;

// ---------------------------------------------------------------- the table

struct LookupCase : RowOf<LookupCase> {
    using RowOf::RowOf;

    std::string registry;   // entries to seed
    std::string otherView;  // windows mode: entries to seed in the other bitness's view

    LookupCase& Registry(std::string value) { return Set(&LookupCase::registry, std::move(value)); }
    LookupCase& OtherView(std::string value) { return Set(&LookupCase::otherView, std::move(value)); }
};

// Standard error's advice when no build of the registration's bitness is here.
const char kOtherBitsRegistration[] =
    "Object \"{p}\" is registered for {obits}-bit servers; run the {obits}-bit build, {obuild}, for it.\n";

// Standard error's lines when ProgIDs of the object name no class, one for
// each of names, in order: the lookup went by its server's file name, or
// by the ProgID by.
std::string NoClass(const std::vector<std::string>& names, const std::string& object, const std::string& by = "")
{
    std::string lines;
    for (const std::string& name : names)
        lines += "tavrin: " + name + " names no class; looked up " + object + " by " +
                 (by.empty() ? "its server's file name" : by) + "\n";
    return lines;
}

// -u on two objects: the first resolves and is unregistered; the second's
// ProgID, as second seeds it, yields no CLSID text, and no server has the
// second's file name. What the first lookup
// left in the tool's arrays must not stand in for it: the second ends the
// run with code 5, showing the path made from its argument, and the first
// server is called once.
// Where the second's ProgID names no class, standard error says so (err).
LookupCase SecondWithoutClsid(const char* name, const std::string& second, const std::string& err = "")
{
    return LookupCase(name, Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + second)
        .Args({"-u", "{p}a.ocx", "{p}b.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOkServer}})
        .Out(Unregistered("{p}a", kSrvA) + NoServer("{dir}{sep}{p}b.ocx"))
        .Code(5)
        .Log({UnregisterCalled(kSrvA)})
        .ErrContains(err);
}

const LookupCase kLookupCases[] = {
    // Which entry names are a ProgID of the object: -f reports the match.
    LookupCase("match: name, dot, suffix", Where::kBoth).Registry(Object("{p}.Control", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(Found("{p}", kSrv, "{c1}")).Code(0),
    LookupCase("match: letters in any case", Where::kBoth).Registry(Object("{P}.control", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(Found("{p}", kSrv, "{c1}")).Code(0),
    LookupCase("match: empty suffix", Where::kBoth).Registry(Object("{p}.", "{c1}", kSrv)).Args({"-f", "{p}.ocx"})
        .Out(Found("{p}", kSrv, "{c1}")).Code(0),
    LookupCase("no match: name goes on", Where::kBoth).Registry(Object("{p}x.Control", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0).ErrContains(Searched("{p}")),
    LookupCase("no match: two dots", Where::kBoth).Registry(Object("{p}.Control.1", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0).ErrContains(Searched("{p}")),
    LookupCase("no match: no dot", Where::kBoth).Registry(Object("{p}", "{c1}", kSrv)).Args({"-f", "{p}.ocx"})
        .Out(NotFound("{p}")).Code(0).ErrContains(Searched("{p}")),
    LookupCase("no match: leading dot", Where::kBoth).Registry(Object(".{p}", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0).ErrContains(Searched("{p}")),
    // All three enumerate before the ProgID: the pass goes on past them.
    LookupCase("non-matches before the match are passed over", Where::kBoth)
        .Registry(Object(".{p}", "{c2}", kSrvB) + Object("{p}", "{c2}", kSrvB) +
            Object("{p}.Control.1", "{c2}", kSrvB) + Object("{p}.Z", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(Found("{p}", kSrv, "{c1}")).Code(0),
    // Written B first: the enumeration's order counts, not the file's, and
    // the argument's extension plays no part.
    LookupCase("first of two ProgIDs wins", Where::kBoth)
        .Registry(Object("{p}.B", "{c2}", kSrvB) + Object("{p}.A", "{c1}", kSrvA)).Args({"-f", "{p}.B"})
        .Out(Found("{p}", kSrvA, "{c1}")).Code(0),
    LookupCase("digits and underscore match as they are", Where::kBoth).Registry(Object("{P}_1.X", "{c1}", kSrv))
        .Args({"-f", "{p}_1.ocx"}).Out(Found("{p}_1", kSrv, "{c1}")).Code(0),
    // @ and ` differ in the bit that tells a capital from a small letter.
    LookupCase("no match: only letters fold", Where::kBoth).Registry(Object("{P}`1.X", "{c1}", kSrv))
        .Args({"-f", "{p}@1.ocx"}).Out(NotFound("{p}@1")).Code(0).ErrContains(Searched("{p}@1")),
    LookupCase("no match: accented capital against small letter", Where::kBoth)
        .Registry(Object("{p}{eacute}.Ctl", "{c1}", kSrv)).Args({"-f", "{p}{Eacute}.ocx"})
        .Out(NotFound("{p}{Eacute}")).Code(0).ErrContains(Searched("{p}{Eacute}")),
    LookupCase("match: bytes above 127 when identical", Where::kBoth)
        .Registry(Object("{p}{Eacute}.Ctl", "{c1}", kSrv)).Args({"-f", "{p}{Eacute}.ocx"})
        .Out(Found("{p}{Eacute}", kSrv, "{c1}")).Code(0),
    // The object name a.b equals a ProgID, but a name with a dot never matches.
    LookupCase("object name with a dot", Where::kBoth).Registry(Object("{p}a.b", "{c1}", kSrv))
        .Args({"-f", "{p}a.b.ocx"}).Out(NotFound("{p}a.b")).Code(0).ErrContains(NameWithDot("{p}a.b")),
    // Of these only the first has a dot right after the empty name.
    LookupCase("empty object name", Where::kBoth)
        .Registry(Object(".{p}", "{c1}", kSrv) + Object("{p}.Ctl", "{c2}", kSrv)).Args({"-f", ".ocx"})
        .Out(NotFound("")).Code(0)
        .ErrContains("tavrin: the object name \"\" is empty, which no ProgID and no server file name can match\n"),
    // A value has no key below it, so it names no class; with no server of
    // the object's file name either, the registration is broken.
    LookupCase("value of the classes root matches", Where::kBoth)
        .Registry(Section("", "\"{p}.Ctl\"=\"{c1}\"\n") + Server("{c1}", kSrv)).Args({"-f", "{p}.ocx"})
        .Out(NoServer("{dir}{sep}{p}.ocx")).Code(5).ErrContains(NoClass({"{p}.Ctl"}, "{p}")),

    // -u calls the server that the registry names; the argument's file need
    // not exist, and where it does, it is left alone.
    LookupCase("-u calls the registered server", Where::kBoth).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-u", "{p}.ocx"}).Files({{"srv/server.ocx", Fixture::kOkServer}}).Out(Unregistered("{p}", kSrv))
        .Code(0).Log({UnregisterCalled(kSrv)}),
    LookupCase("-uf unregisters", Where::kBoth).Registry(Object("{p}.Ctl", "{c1}", kSrv)).Args({"-uf", "{p}.ocx"})
        .Files({{"srv/server.ocx", Fixture::kOkServer}, {"{p}.ocx", Fixture::kFailServer}})
        .Out(Unregistered("{p}", kSrv)).Code(0).Log({UnregisterCalled(kSrv)}),
    LookupCase("-Ufoo unregisters", Where::kBoth).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-Ufoo", "{p}.ocx"})
        .Files({{"srv/server.ocx", Fixture::kOkServer}, {"{p}.ocx", Fixture::kFailServer}})
        .Out(Unregistered("{p}", kSrv)).Code(0).Log({UnregisterCalled(kSrv)}),
    LookupCase("-u resolves each file", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + Object("{p}b.Ctl", "{c2}", kSrvB))
        .Args({"-u", "{p}a.ocx", "{p}b.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOkServer}, {"srv/b.ocx", Fixture::kOneServer}})
        .Out(Unregistered("{p}a", kSrvA) + Unregistered("{p}b", kSrvB)).Code(0)
        .Log({UnregisterCalled(kSrvA), UnregisterCalled(kSrvB)}),
    // The third argument is never reached.
    LookupCase("-u ends at a file not found, with 0", Where::kBoth).Registry(Object("{p}a.Ctl", "{c1}", kSrvA))
        .Args({"-u", "{p}a.ocx", "{p}b.ocx", "{p}a.ocx"}).Files({{"srv/a.ocx", Fixture::kOkServer}})
        .Out(Unregistered("{p}a", kSrvA) + NotFound("{p}b")).Code(0).Log({UnregisterCalled(kSrvA)})
        .ErrContains(Searched("{p}b")),

    // -f reports and ends; nothing is loaded.
    LookupCase("-f reports the first file only", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + Object("{p}b.Ctl", "{c2}", kSrvB))
        .Args({"-f", "{p}a.ocx", "{p}b.ocx"}).Files({{"srv/a.ocx", Fixture::kOkServer}})
        .Out(Found("{p}a", kSrvA, "{c1}")).Code(0),
    LookupCase("-f with -u only reports", Where::kBoth).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-u", "-f", "{p}.ocx"}).Files({{"srv/server.ocx", Fixture::kOkServer}})
        .Out(Found("{p}", kSrv, "{c1}")).Code(0),

    // No usable InprocServer32 entry: code 5, and nothing is called, not
    // even the argument's own file.
    LookupCase("CLSID without InprocServer32", Where::kBoth)
        .Registry(ProgId("{p}.Ctl", "{c1}") + Section("CLSID\\{c1}", "@=\"described only\"\n"))
        .Args({"-u", "{p}.ocx"}).Files({{"{p}.ocx", Fixture::kOkServer}}).Out(NoServer("{dir}{sep}{p}.ocx"))
        .Code(5),
    LookupCase("InprocServer32 without default value", Where::kBoth)
        .Registry(ProgId("{p}.Ctl", "{c1}") +
            Section("CLSID\\{c1}\\InprocServer32", "\"ThreadingModel\"=\"Both\"\n"))
        .Args({"-u", "{p}.ocx"}).Files({{"{p}.ocx", Fixture::kOkServer}}).Out(NoServer("{dir}{sep}{p}.ocx"))
        .Code(5),
    // Expanded, with TAVRINSRV as set here, the text would name a real server.
    LookupCase("InprocServer32 of REG_EXPAND_SZ shown as stored", Where::kBoth)
        .Registry(ProgId("{p}.Ctl", "{c1}") +
            Section("CLSID\\{c1}\\InprocServer32", "@=expand_sz:\"%TAVRINSRV%{sep}server.ocx\"\n"))
        .Args({"-u", "{p}.ocx"}).Files({{"srv/server.ocx", Fixture::kOkServer}, {"{p}.ocx", Fixture::kOkServer}})
        .Out(NoServer("%TAVRINSRV%{sep}server.ocx")).Code(5).Env({"TAVRINSRV={dir}{sep}srv"}),
    LookupCase("InprocServer32 too long for the path", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + Object("{p}b.Ctl", "{c2}", kSrvB + kTooLong))
        .Args({"-u", "{p}a.ocx", "{p}b.ocx"}).Files({{"srv/a.ocx", Fixture::kOkServer}})
        .Out(Unregistered("{p}a", kSrvA) + NoServer("{dir}{sep}{p}b.ocx")).Code(5).Log({UnregisterCalled(kSrvA)}),
    // 1023 characters and the terminator fill the path exactly. Windows
    // loads no path that long.
    LookupCase("InprocServer32 that just fits is loaded", Where::kNativeOnly)
        .Registry(Object("{p}.Ctl", "{c1}", "/" + std::string(1022, 'x'))).Args({"-u", "{p}.ocx"})
        .Out(LoadFailed("/" + std::string(1022, 'x'))).Code(3).Err({NoSuchFile(std::string(1022, 'x'))}),

    // Where no ProgID leads to the object, the first CLSID in index order
    // whose server file has the object's name stands in for it.
    LookupCase("by file name: ProgIDs of another name", Where::kBoth)
        .Registry(Object("{p}other.Doc", "{c1}", kOwn)).Args({"-f", "{p}.ocx"}).Out(Found("{p}", kOwn, "{c1}"))
        .Code(0),
    LookupCase("by file name: -u of a server without ProgIDs", Where::kBoth).Registry(Server("{c1}", kOwn))
        .Args({"-u", "{p}.dll"}).Files({{"srv/{p}.ocx", Fixture::kOkServer}}).Out(Unregistered("{p}", kOwn))
        .Code(0).Log({UnregisterCalled(kOwn)}),
    LookupCase("by file name: letters in any case, path in quotes", Where::kBoth)
        .Registry(Server("{c1}", "\\\"{dir}{sep}srv{sep}{P}.OCX\\\"")).Args({"-f", "{p}"})
        .Out(Found("{p}", "\"{dir}{sep}srv{sep}{P}.OCX\"", "{c1}")).Code(0),
    // c1 comes before c2 in index order, whatever the order written.
    LookupCase("by file name: the first CLSID wins", Where::kBoth)
        .Registry(Server("{c2}", kOwn) + Server("{c1}", kOwnElsewhere)).Args({"-f", "{p}.ocx"})
        .Out(Found("{p}", kOwnElsewhere, "{c1}")).Code(0),
    LookupCase("by file name: the ProgID comes first", Where::kBoth)
        .Registry(Server("{c1}", kOwn) + Object("{p}.Ctl", "{c2}", kSrv)).Args({"-f", "{p}.ocx"})
        .Out(Found("{p}", kSrv, "{c2}")).Code(0),
    // Only the last extension goes: {p}.ocx.old is the server of {p}.ocx.
    LookupCase("by file name: no server of the name", Where::kBoth)
        .Registry(Server("{c1}", "{dir}{sep}srv{sep}{p}x.ocx") + Server("{c2}", "{dir}{sep}{p}{sep}{p}.ocx.old") +
            Section("CLSID", "\"{p}.ocx\"=\"{p}.ocx\"\n"))
        .Args({"-u", "{p}.ocx"}).Files({{"{p}.ocx", Fixture::kOkServer}}).Out(NotFound("{p}")).Code(0)
        .ErrContains(Searched("{p}")),
    LookupCase("by file name: an object name with a dot", Where::kBoth)
        .Registry(Server("{c1}", "{dir}{sep}{p}a.b.ocx")).Args({"-f", "{p}a.b.ocx"}).Out(NotFound("{p}a.b"))
        .Code(0).ErrContains(NameWithDot("{p}a.b")),
    // Found, then refused as the lookup by ProgID refuses it.
    LookupCase("by file name: REG_EXPAND_SZ server shown as stored", Where::kBoth)
        .Registry(Section("CLSID\\{c1}\\InprocServer32", "@=expand_sz:\"%TAVRINSRV%{sep}{p}.ocx\"\n"))
        .Args({"-u", "{p}.ocx"}).Files({{"srv/{p}.ocx", Fixture::kOkServer}, {"{p}.ocx", Fixture::kOkServer}})
        .Out(NoServer("%TAVRINSRV%{sep}{p}.ocx")).Code(5).Env({"TAVRINSRV={dir}{sep}srv"}),
    LookupCase("by file name: -f without administrator rights", Where::kNativeOnly).Registry(Server("{c1}", kOwn))
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0)
        .ErrContains(kShutOut).RunAs(User::kUnprivileged),
    // Under -u and -f only the object name comes from the argument: a
    // directory the code page cannot hold is shown with "?".
    LookupCase("-f with a directory outside the code page", Where::kWindowsOnly)
        .Registry(Object("{p}.Ctl", "{c1}", kSrv)).Args({"-f", "\xCE\xA9" "dir{sep}{p}.ocx"})
        .Out(Found("{p}", kSrv, "{c1}")).Code(0),
    LookupCase("-u with a directory outside the code page", Where::kWindowsOnly)
        .Registry(ProgId("{p}.Ctl", "{c1}") + Section("CLSID\\{c1}", "@=\"described only\"\n"))
        .Args({"-u", "\xCE\xA9" "dir{sep}{p}.ocx"}).Out(NoServer("?dir{sep}{p}.ocx")).Code(5),

    // A ProgID whose CLSID cannot be read, or one that names no class
    // where no server has the object's file name.
    SecondWithoutClsid("no CLSID key", Section("{p}b.Ctl", "@=\"{c1}\"\n"), NoClass({"{p}b.Ctl"}, "{p}b")),
    SecondWithoutClsid("CLSID key without default value", Section("{p}b.Ctl\\CLSID", "\"Other\"=\"{c1}\"\n")),
    SecondWithoutClsid("CLSID of REG_EXPAND_SZ", Section("{p}b.Ctl\\CLSID", "@=expand_sz:\"{c1}\"\n")),
    SecondWithoutClsid("CLSID of REG_DWORD", Section("{p}b.Ctl\\CLSID", "@=dword:00000001\n")),
    SecondWithoutClsid("CLSID too long", Section("{p}b.Ctl\\CLSID", "@=\"" + kTooLong + "\"\n")),
    SecondWithoutClsid("matched value name", Section("", "\"{p}b.Ctl\"=\"{c1}\"\n"), NoClass({"{p}b.Ctl"}, "{p}b")),

    // A ProgID with no CLSID key under it names no class: the walk goes on
    // to the next ProgID of the name, then to the server's file name.
    // Package comes before Z by name, whatever the order written.
    LookupCase("no class: file type before the ProgID with a class", Where::kBoth)
        .Registry(Object("{p}.Z", "{c1}", kSrv) + FileType("{p}.Package")).Args({"-f", "{p}.ocx"})
        .Out(Found("{p}", kSrv, "{c1}")).Code(0).ErrContains(NoClass({"{p}.Package"}, "{p}", "{p}.Z")),
    LookupCase("no class: -f by the server's file name", Where::kBoth)
        .Registry(FileType("{p}.Package") + Server("{c1}", kOwn)).Args({"-f", "{p}.dll"})
        .Out(Found("{p}", kOwn, "{c1}")).Code(0).ErrContains(NoClass({"{p}.Package"}, "{p}")),
    LookupCase("no class: -u by the server's file name", Where::kBoth)
        .Registry(FileType("{p}.Package") + Server("{c1}", kOwn)).Args({"-u", "{p}.dll"})
        .Files({{"srv/{p}.ocx", Fixture::kOkServer}}).Out(Unregistered("{p}", kOwn)).Code(0)
        .Log({UnregisterCalled(kOwn)}).ErrContains(NoClass({"{p}.Package"}, "{p}")),
    // Keys by name, then the value: each goes by with a line of its own,
    // and the server's file name finds the object.
    LookupCase("no class: keys and a value passed over", Where::kBoth)
        .Registry(FileType("{p}.Patch") + Section("{p}.Doc") + Section("", "\"{p}.Ctl\"=\"{c2}\"\n") +
            Server("{c1}", kOwn))
        .Args({"-f", "{p}.dll"}).Out(Found("{p}", kOwn, "{c1}")).Code(0)
        .ErrContains(NoClass({"{p}.Doc", "{p}.Patch", "{p}.Ctl"}, "{p}")),
    // A ProgID there but broken is no object that was never registered.
    LookupCase("no class: a file type and nothing else", Where::kBoth).Registry(FileType("{p}.Package"))
        .Args({"-u", "{p}.dll"}).Files({{"{p}.dll", Fixture::kOkServer}}).Out(NoServer("{dir}{sep}{p}.dll"))
        .Code(5).ErrContains(NoClass({"{p}.Package"}, "{p}")),
    // A CLSID key that is there ends the walk, readable or not: the ProgID
    // and the server of the name after it are not looked at.
    LookupCase("no class: then a CLSID key of another type", Where::kBoth)
        .Registry(FileType("{p}.A") + Section("{p}.B\\CLSID", "@=dword:00000001\n") + Object("{p}.C", "{c1}", kOwn))
        .Args({"-u", "{p}.ocx"}).Files({{"srv/{p}.ocx", Fixture::kOkServer}}).Out(NoServer("{dir}{sep}{p}.ocx"))
        .Code(5).ErrContains(NoClass({"{p}.A"}, "{p}", "{p}.B")),
    LookupCase("no class: then a CLSID key without default value", Where::kBoth)
        .Registry(FileType("{p}.A") + Section("{p}.B\\CLSID", "\"Other\"=\"{c1}\"\n") + Object("{p}.C", "{c1}", kOwn))
        .Args({"-f", "{p}.ocx"}).Out(NoServer("{dir}{sep}{p}.ocx")).Code(5)
        .ErrContains(NoClass({"{p}.A"}, "{p}", "{p}.B")),
    // Found by the file name in the other view only: the line comes before
    // the advice on the build to run, or from the build handed the file.
    LookupCase("no class: by file name in the other bitness's view", Where::kWindowsOnly)
        .Registry(FileType("{p}.Package")).Args({"-f", "{p}.ocx"}).Out(NoServer("{dir}{sep}{p}.ocx")).Code(5)
        .OtherView(Server("{c1}", kOwn)).ErrContains(NoClass({"{p}.Package"}, "{p}") + kOtherBitsRegistration),
    LookupCase("no class: -u handed to the other bitness's build", Where::kWindows64Only)
        .Registry(FileType("{p}.Package")).Args({"-u", "{p}.ocx"})
        .Files({{"srv/{p}.ocx", Fixture::kOtherOkServer}}).Out(Unregistered("{p}", kOwn)).Code(0)
        .Log({UnregisterCalled(kOwn)}).OtherView(Server("{c1}", kOwn))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}).ErrContains(NoClass({"{p}.Package"}, "{p}")),

    // Sub-keys come in the order of their names with a-z in capitals
    // (a, B, _ here; not B, _, a by bytes, nor _, a, B in small letters),
    // then the values as written.
    LookupCase("-l lists ProgIDs of keys, then of values", Where::kBoth)
        .Registry(Section("{p}zeta.One") + Section("{p}Foo.Bar.1") + Section("{p}_u.S") + Section("{p}Foo.Bar") +
            Section("{p}Foo.Bar\\Inner.Key") + Section("{p}B.x") + Section(".{p}txt") + Section("{p}nodot") +
            Section("{p}Foo.") + Section("{p}a.y") + Section("CLSID\\{c1}") +
            Section("", "\"{p}vz.Q\"=\"1\"\n\"{p}v.x.y\"=\"2\"\n\".{p}vdot\"=\"3\"\n\"{p}va.P\"=\"4\"\n"))
        .Args({"-l"}).Out("{p}a.y\n{p}B.x\n{p}Foo.\n{p}Foo.Bar\n{p}zeta.One\n{p}_u.S\n{p}vz.Q\n{p}va.P\n").Code(0)
        .CheckAs(Check::kListing),
    LookupCase("-l wins over -u", Where::kBoth).Registry(Object("{p}a.Ctl", "{c1}", kSrvA))
        .Args({"-u", "-l", "{p}a.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOkServer}, {"{p}a.ocx", Fixture::kOkServer}}).Out("{p}a.Ctl\n").Code(0)
        .CheckAs(Check::kListing),

    LookupCase("-l skips a name too long for it", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + kAroundLongName).Args({"-l"})
        .Out("{p}a.Ctl\n{p}v.One\n{p}v.Two\n").Code(0).CheckAs(Check::kListing),
    LookupCase("-f skips a name too long for it", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + kAroundLongName).Args({"-f", "{p}b.ocx"})
        .Out(NotFound("{p}b")).Code(0).ErrContains(Searched("{p}b")),
    LookupCase("-u skips a name too long for it", Where::kBoth)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA) + kAroundLongName).Args({"-u", "{p}a.ocx", "{p}b.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOkServer}}).Out(Unregistered("{p}a", kSrvA) + NotFound("{p}b")).Code(0)
        .Log({UnregisterCalled(kSrvA)}).ErrContains(Searched("{p}b")),

    // The registered server has no entry points of its own, only a library
    // it links: that library's are not the server's, and are not called.
    LookupCase("-u registered server only links the entry points", Where::kBoth)
        .Registry(Object("{p}.Ctl", "{c1}", kSrv)).Args({"-u", "{p}.ocx"})
        .Files({{"srv/server.ocx", Fixture::kLinksLibrary},
                {std::string("srv/") + kServerLibraryName, Fixture::kServerLibrary},
                {"{p}.ocx", Fixture::kOkServer}})
        .Out(NotExportedServer(kSrv, kUnregister)).Code(4)
        .Err({NotSelfRegistering("server.ocx"), NoClassObject("server.ocx")}),
    // A server registered by name alone: Windows' loader looks for it on its
    // search path, the native one in the current directory.
    LookupCase("-u registered server by name alone, missing", Where::kBoth)
        .Registry(Object("{p}.Ctl", "{c1}", "{p}nosuch.dll")).Args({"-u", "{p}.ocx"})
        .Out(LoadFailed("{p}nosuch.dll")).Code(3)
        .Err({"{windows}{p}nosuch.dll is in none of the directories the loader searches for a name without one.",
              "{native}{p}nosuch.dll does not exist."}),
    // A named pipe would hold the loader until someone wrote to it.
    LookupCase("-u registered server is a named pipe", Where::kNativeOnly)
        .Registry(Object("{p}.Ctl", "{c1}", kSrv)).Args({"-u", "{p}.ocx"})
        .Files({{"srv/server.ocx", Fixture::kFifo}, {"{p}.ocx", Fixture::kOkServer}})
        .Out(LoadFailed(kSrv, "0x000000c1")).Code(3).Err({NoRegularFile("server.ocx")}),

    // A user who cannot write the store gets no key opened with full access.
    LookupCase("-f without administrator rights", Where::kNativeOnly).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0)
        .ErrContains(kShutOut).RunAs(User::kUnprivileged),
    LookupCase("-u without administrator rights", Where::kNativeOnly).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-u", "{p}.ocx"}).Files({{"srv/server.ocx", Fixture::kOkServer}}).Out(NotFound("{p}")).Code(0)
        .ErrContains(kShutOut).RunAs(User::kUnprivileged),
    // A server that is refused for want of a right: who has it.
    LookupCase("access denied to a user who may not change the store", Where::kNativeOnly)
        .Registry(Object("{p}.Ctl", "{c1}", kSrv)).Args({"{p}.ocx"}).Files({{"{p}.ocx", Fixture::kDeniedServer}})
        .Out(Refused("{p}", "{dir}{sep}{p}.ocx")).Code(5)
        .ErrContains(Returned(kRegister, "0x80070005") + "access is denied (E_ACCESSDENIED)\n" + kStoreRefused)
        .RunAs(User::kUnprivileged),
    // The lookup searches the machine's classes only.
    LookupCase("registered for the current user only", Where::kBoth)
        .Registry("[HKEY_CURRENT_USER\\Software\\Classes\\{p}.Mine\\CLSID]\n@=\"{c1}\"\n\n")
        .Args({"-f", "{p}.ocx"}).Out(NotFound("{p}")).Code(0)
        .ErrContains("tavrin: HKEY_CURRENT_USER\\Software\\Classes has the ProgID {p}.Mine: the object is registered "
                     "for the current user only, and the lookup does not search there\n"),
    LookupCase("-l without administrator rights", Where::kNativeOnly).Registry(Object("{p}.Ctl", "{c1}", kSrv))
        .Args({"-l"}).Out("").Code(0).RunAs(User::kUnprivileged),

    // A registration of the other bitness: its ProgID is shared by both
    // views, its CLSID lies in the other one. Without that bitness's build
    // the object has no InprocServer32 entry here, and standard error
    // says which build to run.
    LookupCase("-f of the other bitness's registration", Where::kWindowsOnly).Args({"-f", "{p}.ocx"})
        .Out(NoServer("{dir}{sep}{p}.ocx")).Code(5).OtherView(Object("{p}.Ctl", "{c1}", kSrv))
        .ErrContains(kOtherBitsRegistration),
    LookupCase("-u of the other bitness's registration", Where::kWindowsOnly).Args({"-u", "{p}.ocx"})
        .Files({{"srv/server.ocx", Fixture::kOtherOkServer}}).Out(NoServer("{dir}{sep}{p}.ocx")).Code(5)
        .OtherView(Object("{p}.Ctl", "{c1}", kSrv)).ErrContains(kOtherBitsRegistration),
    // Found by its file name in the other view only.
    LookupCase("by file name in the other bitness's view", Where::kWindowsOnly).Args({"-f", "{p}.ocx"})
        .Out(NoServer("{dir}{sep}{p}.ocx")).Code(5).OtherView(Server("{c1}", kOwn))
        .ErrContains(kOtherBitsRegistration),
    LookupCase("-u by file name handed to the other bitness's build", Where::kWindows64Only)
        .Args({"-u", "{p}.ocx"}).Files({{"srv/{p}.ocx", Fixture::kOtherOkServer}}).Out(Unregistered("{p}", kOwn))
        .Code(0).Log({UnregisterCalled(kOwn)}).OtherView(Server("{c1}", kOwn))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    // The 64-bit tool hands the file, with the same options, to
    // tavrin32.exe beside it, whose output is its own.
    LookupCase("-f handed to the other bitness's build", Where::kWindows64Only).Args({"-f", "{p}.ocx"})
        .Out(Found("{p}", kSrv, "{c1}")).Code(0).OtherView(Object("{p}.Ctl", "{c1}", kSrv))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    LookupCase("-f of two, the first handed over", Where::kWindows64Only)
        .Registry(Object("{p}b.Ctl", "{c2}", kSrvB)).Args({"-f", "{p}a.ocx", "{p}b.ocx"})
        .Out(Found("{p}a", kSrvA, "{c1}")).Code(0).OtherView(Object("{p}a.Ctl", "{c1}", kSrvA))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    // Handed over and done there, the run goes on with the next file.
    LookupCase("-u of both bitnesses' registrations", Where::kWindows64Only)
        .Registry(Object("{p}a.Ctl", "{c1}", kSrvA)).Args({"-u", "{p}b.ocx", "{p}a.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOkServer}, {"srv/b.ocx", Fixture::kOtherOkServer}})
        .Out(Unregistered("{p}b", kSrvB) + Unregistered("{p}a", kSrvA)).Code(0)
        .Log({UnregisterCalled(kSrvB), UnregisterCalled(kSrvA)}).OtherView(Object("{p}b.Ctl", "{c2}", kSrvB))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
    LookupCase("-u handed over, failing there", Where::kWindows64Only).Registry(Object("{p}b.Ctl", "{c2}", kSrvB))
        .Args({"-u", "{p}a.ocx", "{p}b.ocx"})
        .Files({{"srv/a.ocx", Fixture::kOtherFailServer}, {"srv/b.ocx", Fixture::kOkServer}})
        .Out("OleName  = {p}a\nFilePath = " + kSrvA + "\nCall     = DllUnregisterServer()\nStatus   = Failure.\n")
        .Code(5).Log({UnregisterCalled(kSrvA)}).OtherView(Object("{p}a.Ctl", "{c1}", kSrvA))
        .BesideTool({{"tavrin32.exe", Fixture::kOtherBuild}}),
};

// Names a row in test reports.
void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

size_t RowIndex(const LookupCase& c)
{
    for (size_t i = 0; i < sizeof kLookupCases / sizeof kLookupCases[0]; ++i)
        if (kLookupCases[i].name == c.name)
            return i;
    return 0;
}

// ---------------------------------------------------------------- templates

struct Names {
    std::string prefix;  // "tvq" and two digits
    fs::path work;       // the directory the tool runs in
};

Names RowNames(const fs::path& base, size_t index)
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "tvq%02zu", index);
    return {prefix, base / prefix / "work"};
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = (char)toupper((unsigned char)c);
    return text;
}

// Inside a quoted regedit string "\" and the quote are escaped.
std::string RegEscape(const std::string& text)
{
    return ReplaceAll(ReplaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string RegUnescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

enum class Context { kRegistry, kArgument, kOutput };

std::string Fill(std::string text, const Names& names, Context context)
{
    std::string dir = ToolPath(names.work.string());
    std::string sep = IsWindows() ? "\\" : "/";
    if (context == Context::kRegistry) {
        dir = RegEscape(dir);
        sep = RegEscape(sep);
    }
    bool utf8 = context == Context::kArgument && IsWindows();
    std::string index = names.prefix.substr(3);
    text = ReplaceAll(text, "{p}", names.prefix);
    text = ReplaceAll(text, "{P}", Upper(names.prefix));
    text = ReplaceAll(text, "{c1}", "{7A5E00" + index + "-0000-0000-0000-000000000001}");
    text = ReplaceAll(text, "{c2}", "{7A5E00" + index + "-0000-0000-0000-000000000002}");
    text = ReplaceAll(text, "{store}", (names.work.parent_path() / "registry.db").string());
    text = ReplaceAll(text, "{dir}", dir);
    text = ReplaceAll(text, "{sep}", sep);
    text = ReplaceAll(text, "{Eacute}", utf8 ? "\xC3\x89" : "\xC9");
    return ReplaceAll(text, "{eacute}", utf8 ? "\xC3\xA9" : "\xE9");
}

// expand_sz:"TEXT" as hex(2): TEXT in UTF-16LE with its terminator. TEXT
// is ASCII.
std::string ExpandSzToHex(std::string text)
{
    const std::string open = "expand_sz:\"";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        size_t end = text.find('"', at + open.size());
        std::string data = RegUnescape(text.substr(at + open.size(), end - at - open.size()));
        std::string hex = "hex(2):";
        char byte[8];
        for (unsigned char c : data) {
            snprintf(byte, sizeof byte, "%02x,00,", c);
            hex += byte;
        }
        hex += "00,00";
        text.replace(at, end + 1 - at, hex);
    }
    return text;
}

std::string RegistryText(const std::string& entries, const Names& names)
{
    return ExpandSzToHex(Fill(entries, names, Context::kRegistry));
}

// ---------------------------------------------------------------- running the tool

const fs::perms kReadable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
const fs::perms kTraversable = kReadable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

class LookupRun : public ::testing::TestWithParam<LookupCase> {
protected:
    // One directory for the suite, made traversable for the unprivileged
    // user; under Wine every row's entries go into the prefix from here.
    static void SetUpTestSuite()
    {
        base_ = MakeTempDir("tavrin-lookup");
        if (base_.empty()) {
            setupError_ = "cannot make the suite's directory";
            return;
        }
        fs::permissions(base_, kTraversable | fs::perms::owner_write);
        if (!IsWindows())
            return;
        std::string own, other;
        for (size_t i = 0; i < sizeof kLookupCases / sizeof kLookupCases[0]; ++i) {
            if (!RunsHere(kLookupCases[i].where))
                continue;
            own += RegistryText(kLookupCases[i].registry, RowNames(base_, i));
            other += RegistryText(kLookupCases[i].otherView, RowNames(base_, i));
        }
        const CaseDir suite{base_, base_};
        setupError_ += SeedRegistry(suite, own, View::kTool);
        setupError_ += SeedRegistry(suite, other, View::kOther);
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        if (!base_.empty())
            fs::remove_all(base_, ignored);
    }

    void SetUp() override
    {
        ASSERT_EQ("", setupError_);
        const LookupCase& c = GetParam();
        if (!RunsHere(c.where))
            GTEST_SKIP() << "not on this platform";
        names_ = RowNames(base_, RowIndex(c));
        dir_.work = names_.work;
        dir_.root = names_.work.parent_path();
        fs::create_directories(dir_.work);
        fs::permissions(dir_.work, kTraversable | fs::perms::owner_write);
        tool_ = PlaceTool(dir_, c.besideTool, c.throughLink);
        for (const PlacedFile& file : c.files)
            PlaceFixture(dir_.work / Fill(file.name, names_, Context::kArgument), file.kind);
        if (!IsWindows() && !c.registry.empty()) {
            ASSERT_EQ("", SeedRegistry(dir_, RegistryText(c.registry, names_)));
        }
        if (c.user == User::kUnprivileged)
            ShutOutOfStore();
    }

    void TearDown() override
    {
        // Whatever ShutOutOfStore took away, so that the suite can remove it.
        std::error_code ignored;
        fs::permissions(dir_.root, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    // Leaves the store readable but not writable for the user the tool is
    // to run as. As root, the tool runs as the unprivileged user, from a
    // copy that user can reach, with whom the store's owner shares reading
    // (the store and its log and index); otherwise the store and its
    // directory lose their write bits.
    void ShutOutOfStore()
    {
        if (geteuid() == 0) {
            tool_ = (dir_.root / "tavrin").string();
            fs::copy_file(g_config.tool, tool_);
            fs::permissions(tool_, kTraversable | fs::perms::owner_write);
            for (const char* side : {"", "-wal", "-shm"})
                if (fs::exists(dir_.Store().string() + side))
                    fs::permissions(dir_.Store().string() + side, kReadable | fs::perms::owner_write);
            fs::permissions(dir_.root, kTraversable | fs::perms::owner_write);
            return;
        }
        fs::permissions(dir_.Store(), kReadable);
        fs::permissions(dir_.root, kTraversable);
    }

    static fs::path base_;
    static std::string setupError_;

    Names names_;
    CaseDir dir_;
    std::string tool_;
};

fs::path LookupRun::base_;
std::string LookupRun::setupError_;

TEST_P(LookupRun, OutputExitCodeAndCalls)
{
    const LookupCase& c = GetParam();
    std::vector<std::string> args, env;
    std::string commandLine = "tavrin";
    for (const std::string& a : c.args) {
        args.push_back(Fill(a, names_, Context::kArgument));
        commandLine += " " + args.back();
    }
    for (const std::string& e : c.env)
        env.push_back(Fill(e, names_, Context::kArgument));
    SCOPED_TRACE(std::string(c.name) + ": " + commandLine);

    std::vector<std::string> log;
    for (const std::string& line : c.log)
        log.push_back(Fill(line, names_, Context::kOutput));
    Expected expected{Fill(c.expectedOut, names_, Context::kOutput), c.expectedCode,
                      FillBits(Fill(c.errContains, names_, Context::kOutput)), LogText(log), c.check};
    for (const std::string& line : c.err)
        expected.errLines.push_back(FillBits(Fill(line, names_, Context::kOutput)));

    ProcessResult r = RunTool(dir_, tool_, args, env, Stdout::kPipe, c.user);
    ASSERT_TRUE(r.started);
    E2E_EXPECT_RUN(dir_, Stdout::kPipe, r, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, LookupRun, ::testing::ValuesIn(kLookupCases), RowName<LookupCase>);

// ---------------------------------------------------------------- a store that cannot be used

// Natively: a store that cannot be read is never an empty registry. Where
// a lookup or the listing would have found nothing, the tool ends with 5,
// with standard output empty and the layer's one line on standard error.
TEST(UnusableStore, LookupAndListingFailInsteadOfFindingNothing)
{
    if (IsWindows())
        GTEST_SKIP() << "the store is the native build's";
    enum class Kind { kNotAStore, kFifoJournal, kLinkedLog };
    struct Case {
        const char* name;
        Kind kind;
        const char* says;  // after "tavrin: cannot read registry store PATH: "
    };
    const Case cases[] = {
        {"a registry editor file", Kind::kNotAStore, "a registry editor export, not a store"},
        {"a FIFO as its journal", Kind::kFifoJournal, "-journal beside it is a FIFO"},
        {"a link as its log", Kind::kLinkedLog, "-wal beside it is a symbolic link"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-f", "hal.ocx"}, {"-u", "hal.ocx"}, {"-l"}}) {
            SCOPED_TRACE(std::string(c.name) + ": tavrin " + args[0]);
            const ScopedCaseDir scoped("tavrin-unusable");
            const CaseDir& dir = scoped.dir;
            ASSERT_FALSE(dir.root.empty());
            ASSERT_EQ("", SeedRegistry(dir, Object("hal.Control", "{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}",
                                                   (dir.work / "hal.ocx").string())));
            const std::string side = dir.Store().string() + (c.kind == Kind::kFifoJournal ? "-journal" : "-wal");
            switch (c.kind) {
            case Kind::kNotAStore:
                for (const char* suffix : {"", "-wal", "-shm"})
                    fs::remove(dir.Store().string() + suffix);
                WriteBytes(dir.Store(), "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\hal.Control]\n");
                break;
            case Kind::kFifoJournal:
                ASSERT_EQ(0, mkfifo(side.c_str(), 0644));
                break;
            case Kind::kLinkedLog:
                fs::rename(side, dir.root / "real-wal");
                fs::create_symlink(dir.root / "real-wal", side);
                break;
            }
            ProcessResult r = RunTool(dir, g_config.tool, args);
            ASSERT_TRUE(r.started);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(5, r.exitCode);
            EXPECT_EQ(0u, r.err.find("tavrin: cannot read registry store " + dir.Store().string() + ": ")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
            EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        }
    }
}

// ---------------------------------------------------------------- the example server

// The example server registers its own full path. Its whole life through
// the tool: registered from a relative path, found by its object name from
// a directory without it, listed, unregistered through the registry, gone.
TEST(SampleServer, RegisterFindListUnregister)
{
    const char kProgId[] = "tavsample.Control";
    const char kClsid[] = "{6A2F1C3E-5B7D-4E8A-9C01-3D5E7F9A1B2C}";

    const ScopedCaseDir scoped("tavrin-sample");
    const CaseDir& dir = scoped.dir;
    ASSERT_FALSE(dir.root.empty());
    fs::create_directories(dir.work / "bin");
    fs::copy_file(g_config.sample, dir.work / "bin" / "tavsample.ocx");

    std::string sep = IsWindows() ? "\\" : "/";
    std::string registeredPath = ToolPath(dir.work.string()) + sep + "bin" + sep + "tavsample.ocx";

    struct Step {
        std::vector<std::string> args;
        std::string expectedOut;
        bool listed;          // for -l: whether the ProgID is to be listed
        std::string err = {};  // what standard error must hold
    };
    const Step steps[] = {
        {{"bin" + sep + "tavsample.ocx"}, Registered("tavsample", "bin" + sep + "tavsample.ocx"), false},
        {{"-f", "tavsample.ocx"}, Found("tavsample", registeredPath, kClsid), false},
        {{"-l"}, "", true},
        {{"-u", "tavsample.ocx"}, Unregistered("tavsample", registeredPath), false},
        {{"-f", "tavsample.ocx"}, NotFound("tavsample"), false, Searched("tavsample")},
        {{"-l"}, "", false},
    };
    for (const Step& step : steps) {
        std::string commandLine = "tavrin";
        for (const std::string& a : step.args)
            commandLine += " " + a;
        SCOPED_TRACE(commandLine);
        ProcessResult r = RunTool(dir, g_config.tool, step.args);
        ASSERT_TRUE(r.started);
        if (step.args[0] != "-l") {
            E2E_EXPECT_RUN(dir, Stdout::kPipe, r, (Expected{step.expectedOut, 0, step.err}));
            continue;
        }
        EXPECT_EQ(0, r.exitCode);
        if (!IsWindows()) {
            EXPECT_EQ("", r.err);
        }
        // Natively the store holds nothing but what the server wrote.
        if (!IsWindows()) {
            EXPECT_EQ(step.listed ? std::string(kProgId) + "\n" : "", r.out);
            continue;
        }
        std::string line = ToolNewlines(std::string(kProgId) + "\n");
        bool listed = r.out.compare(0, line.size(), line) == 0 || r.out.find("\n" + line) != std::string::npos;
        EXPECT_EQ(step.listed, listed) << r.out;
    }
}

} // namespace
