/*
 * Runs FwUpdatePrivate::parseManifest on JSON text and checks the result. Known keys are read and
 * missing ones take defaults. Images of unknown type or no type are skipped. A crc32 may be
 * written signed. Malformed JSON or values of the wrong shape or range yield no manifest and
 * exactly one logged error. Deep nesting is refused without recursion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "tests/firmware_update/package_builder.h"
#include "tests/support/log_capture.h"

namespace package_test {
namespace {

using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;

// Turns the text into bytes, as a manifest read from a package would arrive.
std::optional<kvd::devices::kelvad::hid::feature::UpdateManifest> parse(const std::string& text) {
    return FwUpdatePrivate::parseManifest(bytesOf(text));
}

// Six images go in but only two STM and two ESP come out. The FPGA image, whose number-typed
// revision is not checked, and the typeless image are dropped.
TEST(ManifestTest, EveryKeyIsReadAndMissingOnesTakeTheirDefaults) {
    const auto m = parse(R"({
        "productName": "Tarvo firmware", "supportedRefNumbers": ["QT RVN 204", "QT RVN 205"],
        "version": 7, "releaseDate": "2024-09-01",
        "images": [
            {"type": "STM", "revision": "STM32F401CC", "version": 10500, "releaseDate": "2024-08-30",
             "file": {"file": "stm/app.bin", "crc32": 4294967295}},
            {"type": "ESP", "revision": "ESP32-S3", "version": -3, "maxFlashSize": 8388608,
             "files": [{"file": "boot.bin", "crc32": 17, "address": 0}, {"file": "app.bin", "address": 65536}]},
            {"type": "FPGA", "revision": 12, "file": "ignored"},
            {"revision": "no type"},
            {"type": "STM", "file": {}},
            {"type": "ESP"}
        ]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->productName, "Tarvo firmware");
    EXPECT_EQ(m->supportedRefNumbers, (std::vector<std::string>{"QT RVN 204", "QT RVN 205"}));
    EXPECT_EQ(m->version, 7);
    EXPECT_EQ(m->releaseDate, "2024-09-01");
    ASSERT_EQ(m->stmUpdates.size(), 2u);
    const auto& stm = m->stmUpdates[0];
    EXPECT_EQ(stm.revision, "STM32F401CC");
    EXPECT_EQ(stm.version, 10500);
    EXPECT_EQ(stm.releaseDate, "2024-08-30");
    EXPECT_EQ(stm.file, "stm/app.bin");
    // 4294967295 fits an unsigned 32-bit CRC as written.
    EXPECT_EQ(stm.crc32, 0xFFFFFFFFu);
    // Parsing fills only the description, never the image's bytes.
    EXPECT_TRUE(stm.data.empty());
    // An STM image whose file object is empty is kept, with an empty name and a CRC of 0.
    EXPECT_EQ(m->stmUpdates[1].file, "");
    EXPECT_EQ(m->stmUpdates[1].crc32, 0u);
    ASSERT_EQ(m->espUpdates.size(), 2u);
    const auto& esp = m->espUpdates[0];
    EXPECT_EQ(esp.revision, "ESP32-S3");
    EXPECT_EQ(esp.version, -3);
    EXPECT_EQ(esp.maxFlashSize, 8388608u);
    ASSERT_EQ(esp.files.size(), 2u);
    EXPECT_EQ(esp.files[0].file, "boot.bin");
    EXPECT_EQ(esp.files[0].crc32, 17u);
    EXPECT_EQ(esp.files[1].address, 65536u);
    EXPECT_EQ(esp.files[1].crc32, 0u);
    // The bare ESP image gets the default maxFlashSize of 16777216, that is 16 MiB.
    EXPECT_EQ(m->espUpdates[1].maxFlashSize, 16777216u);
    EXPECT_TRUE(m->espUpdates[1].files.empty());

    // An empty object is a valid manifest with every field at its default.
    const auto empty = parse("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->supportedRefNumbers.empty());
    EXPECT_TRUE(empty->stmUpdates.empty());
    EXPECT_TRUE(empty->espUpdates.empty());
    EXPECT_EQ(empty->version, 0);
}

// Some tools write a CRC-32 as a signed 32-bit number.
TEST(ManifestTest, ANegativeCrc32IsTakenAsItsTwosComplement) {
    struct Case {
        const char* crc;
        uint32_t expected;
    };
    // Each negative value maps to the value plus 2^32. For example, -1412567244 + 4294967296 =
    // 2882400052 = 0xABCDEF34, which is why both spellings expect the same CRC.
    const std::vector<Case> cases = {
        {"-1", 0xFFFFFFFFu},        {"-2147483648", 0x80000000u}, {"-1412567244", 0xABCDEF34u},
        {"2882400052", 0xABCDEF34u}, {"0", 0u},                   {"4294967295", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crc);
        // The same CRC text is placed in both an STM file and an ESP file, so both paths convert
        // it.
        const std::string text = std::string(R"({"images": [{"type": "STM", "file": {"file": "s", "crc32": )") + c.crc +
                                 R"(}}, {"type": "ESP", "files": [{"file": "e", "crc32": )" + c.crc + "}]}]}";
        const auto m = parse(text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->stmUpdates.at(0).crc32, c.expected);
        EXPECT_EQ(m->espUpdates.at(0).files.at(0).crc32, c.expected);
    }
}

// JSON that fails to parse logs "json parse error". Valid JSON of the wrong shape logs "Invalid
// manifest". The shape checks require integers only for version within signed 32 bits, a crc32
// from -2^31 to 2^32 - 1, no negative maxFlashSize, and objects wherever the STM file and ESP
// files entries are expected.
TEST(ManifestTest, TextThatIsNoJsonOrNotOfTheManifestsShapeIsRefused) {
    // 200000 unclosed brackets must fail as a parse error rather than overflow the stack.
    const std::string nested(200000, '[');
    struct Case {
        const char* what;
        std::string text;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"empty", "", "json parse error"},
        {"syntax error", R"({"images": [})", "json parse error"},
        {"comment", "{} // none", "json parse error"},
        {"trailing text", "{} {}", "json parse error"},
        {"invalid UTF-8", "{\"productName\": \"\xff\xfe\"}", "json parse error"},
        {"deeply nested, unclosed", nested, "json parse error"},
        {"top level an array", "[]", "Invalid manifest"},
        {"top level a string", R"("manifest")", "Invalid manifest"},
        {"images an object", R"({"images": {}})", "Invalid manifest"},
        {"image a string", R"({"images": ["STM"]})", "Invalid manifest"},
        {"productName a number", R"({"productName": 3})", "Invalid manifest"},
        {"null for a string", R"({"releaseDate": null})", "Invalid manifest"},
        {"refs a string", R"({"supportedRefNumbers": "QT RVN 204"})", "Invalid manifest"},
        {"a ref a number", R"({"supportedRefNumbers": ["QT", 204]})", "Invalid manifest"},
        {"version a string", R"({"version": "7"})", "Invalid manifest"},
        {"version a float", R"({"version": 7.0})", "Invalid manifest"},
        {"version above 32 bits", R"({"version": 2147483648})", "Invalid manifest"},
        {"version below 32 bits", R"({"version": -2147483649})", "Invalid manifest"},
        {"type a number", R"({"images": [{"type": 1}]})", "Invalid manifest"},
        {"STM without file", R"({"images": [{"type": "STM"}]})", "Invalid manifest"},
        {"STM file a string", R"({"images": [{"type": "STM", "file": "stm.bin"}]})", "Invalid manifest"},
        {"STM crc32 below 32 signed bits", R"({"images": [{"type": "STM", "file": {"crc32": -2147483649}}]})",
         "Invalid manifest"},
        {"ESP crc32 below 32 signed bits",
         R"({"images": [{"type": "ESP", "files": [{"crc32": -9223372036854775808}]}]})", "Invalid manifest"},
        {"STM crc32 too large", R"({"images": [{"type": "STM", "file": {"crc32": 4294967296}}]})",
         "Invalid manifest"},
        {"STM crc32 a float", R"({"images": [{"type": "STM", "file": {"crc32": 1e3}}]})", "Invalid manifest"},
        {"STM revision a bool", R"({"images": [{"type": "STM", "revision": true, "file": {}}]})",
         "Invalid manifest"},
        {"ESP files an object", R"({"images": [{"type": "ESP", "files": {}}]})", "Invalid manifest"},
        {"ESP file a string", R"({"images": [{"type": "ESP", "files": ["app.bin"]}]})", "Invalid manifest"},
        {"ESP maxFlashSize negative", R"({"images": [{"type": "ESP", "maxFlashSize": -1}]})", "Invalid manifest"},
        {"ESP address too large", R"({"images": [{"type": "ESP", "files": [{"address": 18446744073709551615}]}]})",
         "Invalid manifest"},
        {"ESP address beyond 64 bits", R"({"images": [{"type": "ESP", "files": [{"address": 1e30}]}]})",
         "Invalid manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_test::LogCapture log;
        EXPECT_FALSE(parse(c.text));
        // Exactly one error per refusal, not one per nesting level or field.
        EXPECT_EQ(log.countContaining(HidLogLevel::Error, c.logged), 1);
    }
}

TEST(ManifestTest, ADeeplyNestedValueIsParsedAndRefusedWithoutExhaustingTheStack) {
    // Within the manifest cap; a parser or destructor that recursed would overflow here.
    const std::size_t depth = FwUpdatePrivate::MaxManifestSize / 2;
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    kelvad_test::LogCapture log;
    EXPECT_FALSE(parse(text));
    // The refusal names the top level, showing the nested value was parsed in full first.
    EXPECT_EQ(log.countContaining("Invalid manifest: the top level is not an object"), 1);
}

}  // namespace
}  // namespace package_test
