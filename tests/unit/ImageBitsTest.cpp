/*
 * Windows: the bitness of a module as its image header tells it, which is
 * what decides whether the 64-bit tool hands a file to the 32-bit build.
 * Each case writes a file of its own and reads it back.
 */
#include "Platform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

const unsigned kPeOffset = 0x80;  // where these images put "PE\0\0"

// A DOS header pointing at a PE signature and a machine type, and nothing
// else: all that the check reads.
std::string ImageHeader(unsigned short machine, unsigned peOffset = kPeOffset)
{
    std::string image(peOffset + 4 + 2, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    memcpy(&image[0x3c], &peOffset, sizeof peOffset);
    memcpy(&image[peOffset], "PE\0\0", 4);
    memcpy(&image[peOffset + 4], &machine, sizeof machine);
    return image;
}

class ImageBits : public ::testing::Test {
protected:
    void TearDown() override { remove(kFile); }

    int BitsOf(const std::string& content)
    {
        FILE* f = fopen(kFile, "wb");
        if (!f)
            return -1;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return PlatformImageBits(kFile);
    }

    static constexpr const char* kFile = "image-bits-case.dll";
};

TEST_F(ImageBits, ReadFromTheHeader)
{
    std::string noSignature = ImageHeader(0x14c);
    noSignature[kPeOffset] = 'N';
    const struct {
        const char* what;
        std::string content;
        int bits;
    } cases[] = {
        {"i386", ImageHeader(0x14c), 32},
        {"x86-64", ImageHeader(0x8664), 64},
        {"another machine", ImageHeader(0x1c4), 0},
        {"no PE signature", noSignature, 0},
        {"PE offset past the end", ImageHeader(0x14c).substr(0, kPeOffset), 0},
        {"header cut before the machine", ImageHeader(0x8664).substr(0, kPeOffset + 5), 0},
        {"text", "This file is text, not a loadable module.\n", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bits, BitsOf(c.content));
    }
}

TEST(ImageBitsOfFiles, MissingFileIsNoImage)
{
    EXPECT_EQ(0, PlatformImageBits("no-such-module.dll"));
}

// The running test program is an image of the build's own bitness.
TEST(ImageBitsOfFiles, OwnExecutableIsOfTheBuild)
{
    char self[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof self);
    EXPECT_EQ((int)sizeof(void*) * 8, PlatformBuildBits());
    EXPECT_EQ(PlatformBuildBits(), PlatformImageBits(self));
}

} // namespace
