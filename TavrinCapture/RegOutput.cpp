/*
 * TavrinCapture/: tavrin-capture (see Capture.h).
 *
 * The registry editor file of a capture, through the file format's own
 * writer: the bytes tavrin-store export writes for the same keys.
 */
#include "Capture.h"

#include "regfile/RegFile.h"

namespace capture {

std::string RegFileBytes(const Captured& captured)
{
    std::string bytes;
    regfile::Writer writer(regfile::Encoding::kUtf16, [&](const char* data, size_t size) {
        bytes.append(data, size);
        return true;
    });
    for (const Key& key : captured.keys) {
        // A root's own section is written only for its values, as an
        // export of the whole registry writes it.
        if (key.path.find('\\') == std::string::npos && key.values.empty())
            continue;
        writer.Key(key.path);
        for (const Value& value : key.values)
            writer.Value(value.name, value.type, value.data);
    }
    writer.Finish();
    return bytes;
}

}  // namespace capture
