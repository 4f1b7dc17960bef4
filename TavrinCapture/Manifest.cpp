/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The registration-free manifest of a capture: the classes whose
 * InprocServer32 names the server's file, with their ProgIDs, the type
 * libraries of that file, and the interfaces registered with a proxy.
 * What a manifest cannot say is named on standard error.
 */
#include "Capture.h"

#include "Tavrin/Tavrin.h"
#include "lib/text/AsciiFold.h"

#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

namespace capture {

namespace {

// The type library flags a manifest names, by their LIBFLAGS bits.
struct FlagWord {
    unsigned long bit;
    const char* word;
};
const FlagWord kLibFlags[] = {{1, "RESTRICTED"}, {2, "CONTROL"}, {4, "HIDDEN"}, {8, "HASDISKIMAGE"}};

const char kProcessor32[] = "x86";
const char kProcessor64[] = "amd64";

// The keys below the classes roots, by their path there; the first of a
// name wins, as HKEY_CLASSES_ROOT shows the user's classes over the
// machine's.
class ClassesView {
public:
    explicit ClassesView(const Captured& captured)
    {
        for (const Key& key : captured.keys) {
            bool isRoot = false;
            std::string_view below = BelowClasses(key.path, &isRoot);
            // In the order SortKeys leaves, HKEY_CLASSES_ROOT comes before HKEY_CURRENT_USER and
            // that before HKEY_LOCAL_MACHINE, so the entry kept is the user's. A later key of the
            // same name gets no entry and can never be marked used.
            if (!below.empty() && !Find(below))
                entries_.push_back({std::string(below), &key});
        }
    }

    const Key* Find(std::string_view below) const
    {
        for (const Entry& entry : entries_)
            if (asciifold::EqualFolded(entry.below, below))
                return entry.key;
        return nullptr;
    }

    // The text of the default value of the key at below.
    std::string Peek(const std::string& below) const
    {
        const Key* key = Find(below);
        const Value* value = key ? FindValue(*key, "") : nullptr;
        return value ? ValueText(*value) : std::string();
    }

    // The same, the key marked used.
    std::string Default(const std::string& below)
    {
        // A key that was not captured marks nothing and reads as empty text, so callers need no
        // check of their own.
        if (const Key* key = Find(below))
            Use(*key);
        return Peek(below);
    }

    // Below's names, one level down: "CLSID\{x}" for "CLSID".
    std::vector<std::string> Children(std::string_view below) const
    {
        std::vector<std::string> children;
        for (const Entry& entry : entries_) {
            std::string_view path = entry.below;
            // The length test comes first, so that path[below.size()] lies inside the string. For
            // "CLSID" the search starts at 6: "CLSID\{x}" has no further backslash and is kept,
            // "CLSID\{x}\ProgID" has one at 9 and is not. A level is listed only if it was
            // captured as a key itself; it is not inferred from deeper keys.
            if (path.size() > below.size() + 1 && path[below.size()] == '\\' &&
                asciifold::EqualFolded(path.substr(0, below.size()), below) &&
                path.find('\\', below.size() + 1) == std::string_view::npos)
                children.push_back(entry.below);
        }
        return children;
    }

    // The names at the top of the classes: ProgIDs among them.
    std::vector<std::string> Tops() const
    {
        std::vector<std::string> tops;
        for (const Entry& entry : entries_)
            if (entry.below.find('\\') == std::string::npos)
                tops.push_back(entry.below);
        return tops;
    }

    void Use(const Key& key) { used_.insert(&key); }
    void UseBranch(std::string_view below)
    {
        for (const Entry& entry : entries_) {
            std::string_view path = entry.below;
            // A path shorter than below cannot compare equal, so the index after it stays in
            // range. The backslash test keeps the branch "Hal.1" from taking "Hal.10" with it.
            if (asciifold::EqualFolded(path.substr(0, below.size()), below) &&
                (path.size() == below.size() || path[below.size()] == '\\'))
                Use(*entry.key);
        }
    }
    bool Used(const Key& key) const { return used_.count(&key) != 0; }

private:
    struct Entry {
        std::string below;
        // Points into captured.keys, and used_ knows a key by the same address: the capture must
        // outlive the view, and its keys must not be added to, sorted or moved meanwhile.
        const Key* key;
    };
    std::vector<Entry> entries_;
    std::set<const Key*> used_;
};

std::string LastName(std::string_view path)
{
    // Takes registry paths and file paths alike, hence both separators; text with neither comes
    // back whole.
    size_t slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(name);
}

// Whether a registered server path names the server's file: the same
// path, or the same file name (a path the server wrote by another form).
bool NamesServer(std::string text, const ServerFile& server)
{
    // At least two characters, so that a lone quote is not taken for both ends. A bare pair of
    // quotes becomes empty text, which matches no server.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return !text.empty() && (asciifold::EqualFolded(text, server.path) ||
                             asciifold::EqualFolded(LastName(text), server.name));
}

std::string Attribute(const char* name, const std::string& value)
{
    // Brings its own leading space, and an empty value drops the whole attribute, so that callers
    // can join optional attributes without testing them.
    return value.empty() ? std::string() : std::string(" ") + name + "=\"" + XmlEscaped(value) + "\"";
}

std::string FlagWords(const std::string& flags)
{
    // Read as decimal: "10" has bits 2 and 8 and gives "CONTROL,HASDISKIMAGE". Empty text gives 0,
    // no words, and so no flags attribute.
    unsigned long bits = strtoul(flags.c_str(), nullptr, 10);
    std::string words;
    for (const FlagWord& flag : kLibFlags) {
        if (bits & flag.bit) {
            if (!words.empty())
                words += ',';
            words += flag.word;
        }
    }
    return words;
}

void LeftOut(const Captured& captured, const ClassesView& view)
{
    std::vector<std::string> left;
    const std::vector<Key>& keys = captured.keys;
    for (size_t i = 0; i < keys.size(); i++) {
        const Key& key = keys[i];
        // A root such as HKEY_CLASSES_ROOT with no values registers nothing. Other keys without
        // values are passed over only when keys lie below them, which HasKeysBelow can tell only
        // from sorted keys.
        bool bareRoot = key.path.find('\\') == std::string::npos && key.values.empty();
        if (view.Used(key) || bareRoot || (key.values.empty() && HasKeysBelow(keys, i)))
            continue;
        left.push_back(key.path);
    }
    for (const std::string& top : BranchTops(left))
        Advise("The manifest leaves out: %s\n", top.c_str());
}

}  // namespace

// Needs the keys sorted by SortKeys. Classes, type libraries and interfaces are gathered in turn,
// each pass marking in the view the keys it has written out, and what stays unmarked is reported
// at the end.
std::string ManifestBytes(const Captured& captured, const ServerFile& server, const std::string& assemblyName,
                          const std::string& assemblyVersion)
{
    ClassesView view(captured);
    std::string file;
    // Complete once the CLSID loop is done, which is why the interfaces, whose proxies are looked
    // up here, come last. Folded, as the registry may hold one CLSID in different cases.
    std::set<std::string> ownClasses;

    for (const std::string& clsidKey : view.Children("CLSID")) {
        const Key* inproc = view.Find(clsidKey + "\\InprocServer32");
        // A class of another file, or one without a server path, is skipped with its keys
        // unmarked, so that LeftOut can name them.
        const Value* server32 = inproc ? FindValue(*inproc, "") : nullptr;
        if (!server32 || !NamesServer(ValueText(*server32), server))
            continue;
        std::string clsid = LastName(clsidKey);
        ownClasses.insert(asciifold::Fold(clsid));
        view.Use(*inproc);
        const Value* threading = FindValue(*inproc, "ThreadingModel");
        std::string progid = view.Default(clsidKey + "\\ProgID");
        std::vector<std::string> more;
        std::string independent = view.Default(clsidKey + "\\VersionIndependentProgID");
        // Every ProgID that names this class, the version-independent one
        // among them.
        for (const std::string& top : view.Tops()) {
            // Peek, not Default: this reads the CLSID of every top name, and marking those of
            // other classes would hide them from LeftOut.
            std::string named = view.Peek(top + "\\CLSID");
            if (!asciifold::EqualFolded(named, clsid))
                continue;
            view.UseBranch(top);
            if (!asciifold::EqualFolded(top, progid))
                more.push_back(top);
        }
        // Only for a name with no captured key: one that leads to this class was added by the loop
        // above, and one that leads elsewhere is not claimed here.
        if (!independent.empty() && !view.Find(independent) && !asciifold::EqualFolded(independent, progid))
            more.push_back(independent);
        // With no ProgID key, and "Hal.App" and "Hal.App.1" both naming the class, "Hal.App"
        // becomes the attribute and "Hal.App.1" stays a progid element.
        if (progid.empty() && !more.empty()) {
            progid = more.front();
            more.erase(more.begin());
        }
        // Marks only the keys it reads, not the class's whole branch, so a subkey with no place in
        // the element is still reported.
        std::string element = "    <comClass" + Attribute("clsid", clsid) +
                              Attribute("threadingModel", threading ? ValueText(*threading) : std::string()) +
                              Attribute("progid", progid) + Attribute("tlbid", view.Default(clsidKey + "\\TypeLib")) +
                              Attribute("description", view.Default(clsidKey));
        if (more.empty()) {
            file += element + "/>\n";
        } else {
            file += element + ">\n";
            for (const std::string& name : more)
                file += "      <progid>" + XmlEscaped(name) + "</progid>\n";
            file += "    </comClass>\n";
        }
    }

    // TypeLib\{id}\{version}\{lcid}\win32 or win64: the file of each.
    for (const std::string& libKey : view.Children("TypeLib")) {
        for (const std::string& versionKey : view.Children(libKey)) {
            // One platform key naming the server is enough to claim the version, whatever its
            // language or bitness.
            bool ours = false;
            for (const std::string& lcidKey : view.Children(versionKey))
                for (const std::string& platformKey : view.Children(lcidKey)) {
                    const Key* key = view.Find(platformKey);
                    const Value* path = key ? FindValue(*key, "") : nullptr;
                    ours = ours || (path && NamesServer(ValueText(*path), server));
                }
            if (!ours)
                continue;
            view.UseBranch(versionKey);
            // libKey came from Children, so Find cannot return null. The library's other versions
            // stay unmarked until their own check.
            view.Use(*view.Find(libKey));
            std::string helpdir = view.Default(versionKey + "\\HELPDIR");
            // helpdir is written without Attribute, so it appears even when empty.
            file += "    <typelib" + Attribute("tlbid", LastName(libKey)) + Attribute("version", LastName(versionKey)) +
                    " helpdir=\"" + XmlEscaped(helpdir) + "\"" +
                    Attribute("flags", FlagWords(view.Default(versionKey + "\\FLAGS"))) + "/>\n";
        }
    }

    // Kept apart because they end in different places: own inside the file element, external after
    // it, directly under the assembly.
    std::string own;
    std::string external;
    for (const std::string& interfaceKey : view.Children("Interface")) {
        std::string proxy = view.Default(interfaceKey + "\\ProxyStubClsid32");
        if (proxy.empty())
            continue;
        view.UseBranch(interfaceKey);
        std::string attributes = Attribute("name", view.Default(interfaceKey)) +
                                 Attribute("iid", LastName(interfaceKey)) + Attribute("proxyStubClsid32", proxy) +
                                 Attribute("numMethods", view.Default(interfaceKey + "\\NumMethods")) +
                                 Attribute("tlbid", view.Default(interfaceKey + "\\TypeLib"));
        // A proxy of this very file belongs to it; any other is external.
        if (ownClasses.count(asciifold::Fold(proxy)))
            own += "    <comInterfaceProxyStub" + attributes + "/>\n";
        else
            external += "  <comInterfaceExternalProxyStub" + attributes + "/>\n";
    }

    std::string bytes =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
        "  <assemblyIdentity type=\"win32\"" +
        Attribute("name", assemblyName) + Attribute("version", assemblyVersion) +
        Attribute("processorArchitecture", server.bits == 64 ? kProcessor64 : kProcessor32) + "/>\n";
    bytes += "  <file" + Attribute("name", server.name) + ">\n" + file + own + "  </file>\n";
    bytes += external + "</assembly>\n";
    // Last, since the marks are complete only when every element has been made; any sooner, it
    // would report keys the manifest holds.
    LeftOut(captured, view);
    return bytes;
}

}  // namespace capture
