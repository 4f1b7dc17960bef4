/*
 * Reduces a registry file to a set of strings, so that the order of keys and values and any
 * duplicates play no part in a comparison. Physical lines are gathered into one logical line,
 * which then either sets the current key or adds a value under it.
 */
#include "TestRegEntries.h"

#include <ctype.h>

#include <sstream>

namespace testsupport {

std::set<std::string> RegEntries(const std::string& text)
{
    static const std::string kClassesRoot = "HKEY_CLASSES_ROOT";
    static const std::string kMachineClasses = "HKEY_LOCAL_MACHINE\\Software\\Classes";
    std::set<std::string> entries;
    std::string key;
    std::string line;
    std::istringstream lines(text);
    for (std::string piece; std::getline(lines, piece);) {
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        // A non-empty line here means the previous piece ended in a backslash and is still open.
        if (!line.empty()) {
            // A continued line of hex data: its leading blanks go.
            size_t start = piece.find_first_not_of(' ');
            piece = start == std::string::npos ? std::string() : piece.substr(start);
        }
        line += piece;
        // `"Blob"=hex:01,02,\` followed by `  ff` becomes `"Blob"=hex:01,02,ff`. Section lines are
        // exempt from joining.
        if (!line.empty() && line.back() == '\\' && line[0] != '[') {
            line.pop_back();
            continue;
        }
        if (line.size() > 2 && line[0] == '[' && line.back() == ']') {
            key = line.substr(1, line.size() - 2);
            // This match is case-sensitive and runs before the lowering, so HKEY_CLASSES_ROOT\hal
            // ends as hkey_local_machine\software\classes\hal.
            if (key.compare(0, kClassesRoot.size(), kClassesRoot) == 0)
                key = kMachineClasses + key.substr(kClassesRoot.size());
            for (char& c : key)
                c = (char)tolower((unsigned char)c);
            entries.insert(key);
        } else if (!line.empty() && (line[0] == '"' || line[0] == '@')) {
            // Only the key was lowered; the value line keeps its case and spacing, so those still
            // count as differences.
            entries.insert(key + "|" + line);
        }
        // Comments, blank lines and other text are dropped here, leaving the next piece to start
        // afresh.
        line.clear();
    }
    return entries;
}

}  // namespace testsupport
