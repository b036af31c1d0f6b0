// A spec blob given as text: the one base64 decoder (white space always
// skipped; other characters skipped for the driver, as GDAL skips them, and
// refused by the command line) and the one reading of a text that may name
// a file, against texts and files whose bytes the test knows.
#include "support/fixtures.hpp"

#include "spec/blob_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using vorn::BlobSource;
using vorn::BlobTextFault;
using vorn::OtherCharacters;
using Bytes = std::vector<std::byte>;

Bytes bytes_of(std::string_view s) {
    Bytes out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

void put(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(BlobText, Base64AcceptsWhatEachFaceAlwaysAccepted) {
    // "vorn" is dm9ybg==; "<3<3 tile" is PDM8MyB0aWxl (by Python's base64).
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> skipping, refusing;  // the decoded text; none: refused
    };
    const Case cases[] = {
        {"plain", "dm9ybg==", "vorn", "vorn"},
        {"wrapped in lines", "PDM8\nMyB0\r\naWxl\n", "<3<3 tile", "<3<3 tile"},
        {"blanks and tabs", " PDM8 MyB0\taWxl ", "<3<3 tile", "<3<3 tile"},
        {"vertical tab and form feed", "dm9y\vbg==\f", "vorn", "vorn"},
        {"another character", "dm9y!bg==", "vorn", std::nullopt},
        {"a file name", "name.tiff", "\x9d\xa9\x9e\xb6\x27\xdf", std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"white space only", " \n\t", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [others, expected] : {std::pair{OtherCharacters::skip, c.skipping},
                                               std::pair{OtherCharacters::refuse, c.refusing}}) {
            const auto decoded = vorn::decode_base64(c.text, others);
            ASSERT_EQ(decoded.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(*decoded, bytes_of(*expected));
            }
        }
    }
}

TEST(BlobText, ATextIsTheRegularFileItNamesElseBase64) {
    vorn::test::TempDir dir;
    const std::string blob = "\x3c\x33\x3c\x33 raw blob";
    put(dir.file("raw.vornspec"), blob);
    put(dir.file("wrapped.b64"), "PDM8\nMyB0aWxl\n");
    put(dir.file("junk.txt"), "this is no blob!");
    put(dir.file("empty"), "");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string magic_named = dir.file("PDM8MyB0aWxl");
    put(magic_named, "dm9ybg==");

    struct Case {
        const char* what;
        std::string text;
        OtherCharacters others;
        std::optional<std::pair<std::string, BlobSource>> blob;  // none: the fault
        BlobTextFault fault = BlobTextFault::not_base64;
    };
    const Case cases[] = {
        {"raw blob file", dir.file("raw.vornspec"), OtherCharacters::refuse,
         std::pair{blob, BlobSource::blob_file}},
        {"base64 file", dir.file("wrapped.b64"), OtherCharacters::refuse,
         std::pair{std::string("<3<3 tile"), BlobSource::base64_file}},
        {"text", "PDM8MyB0aWxl", OtherCharacters::refuse,
         std::pair{std::string("<3<3 tile"), BlobSource::base64_text}},
        {"junk file, others skipped", dir.file("junk.txt"), OtherCharacters::skip,
         std::pair{std::string("\xb6\x18\xac\x8a\xc9\xe8\x6e\x5a\x1b"), BlobSource::base64_file}},
        {"junk file, others refused", dir.file("junk.txt"), OtherCharacters::refuse, std::nullopt,
         BlobTextFault::file_not_blob},
        {"empty file", dir.file("empty"), OtherCharacters::skip, std::nullopt,
         BlobTextFault::file_not_blob},
        // Neither is a regular file: the name is taken as text, and the FIFO
        // is never opened (its open would wait for a writer).
        {"directory", dir.path(), OtherCharacters::refuse, std::nullopt},
        {"FIFO", dir.file("fifo"), OtherCharacters::refuse, std::nullopt},
        {"missing file", dir.file("missing.tif"), OtherCharacters::refuse, std::nullopt},
        {"blob text that is also a file's name", magic_named.substr(magic_named.rfind('/') + 1),
         OtherCharacters::refuse, std::pair{std::string("<3<3 tile"), BlobSource::base64_text}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = vorn::read_blob_text(c.text.c_str(), c.others);
        ASSERT_EQ(read.has_value(), c.blob.has_value());
        if (c.blob) {
            EXPECT_EQ(read->bytes, bytes_of(c.blob->first));
            EXPECT_EQ(read->source, c.blob->second);
        } else {
            EXPECT_EQ(read.error(), c.fault);
        }
    }
}

}  // namespace
