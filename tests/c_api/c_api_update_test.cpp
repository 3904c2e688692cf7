// Firmware updates through the C interface: what is answered before the
// reader is touched.
#include "tests/c_api/c_api_update_fixture.h"

namespace kelvad_capi_test {
namespace {

TEST_F(UpdateTest, ChecksBeforeTheReaderIsTouched) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    EXPECT_TRUE(kelvad_device_update_supported(handle));
    EXPECT_FALSE(kelvad_device_update_supported(0));
    const std::string invalid = package("invalid.zip", {}, {{"manifest.json", bytesOf("{images"), true}});
    const std::string otherReader = [&] {
        const json manifest = {{"supportedRefNumbers", {"QT XYZ 1"}}, {"images", json::array()}};
        const auto path = dir.file("other.zip");
        package_test::writePackage(path, {{"manifest.json", bytesOf(manifest.dump()), true}});
        return path.string();
    }();
    const std::string missingImage = package("noimage.zip", {stmImage("stm.bin", TarvoStmVersion + 1)}, {});

    const struct {
        const char* what;
        unsigned int handle;
        const char* path;
        kelvad_error_code expected;
    } cases[] = {
        {"unknown handle", 0, invalid.c_str(), INVALID_ARGUMENT},
        {"unknown handle, no path", 0, nullptr, INVALID_ARGUMENT},
        {"no path", handle, nullptr, UNKNOWN_ERROR},
        {"no such file", handle, "/nonexistent/package.zip", FIRMWARE_UPDATE_FILE_NOT_FOUND},
        {"not a manifest", handle, invalid.c_str(), FIRMWARE_UPDATE_FILE_NOT_VALID},
        {"for another reader", handle, otherReader.c_str(), FIRMWARE_UPDATE_FILE_NOT_VALID},
        {"image missing", handle, missingImage.c_str(), FIRMWARE_UPDATE_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kelvad_update_device(c.handle, c.path), c.expected);
        EXPECT_EQ(kelvad_factory_reset_and_update_device(c.handle, c.path), c.expected);
    }
    EXPECT_EQ(kelvad_sim_received_count(kReboot), 0);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 0);
    EXPECT_TRUE(kelvad_device_open(handle));
}

TEST_F(UpdateTest, AClosedReaderAnswersDeviceClosed) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    const std::string path = package("p.zip", {}, {});
    ASSERT_EQ(kelvad_sim_detach("T1"), 0);
    ASSERT_TRUE(eventually([&] { return !kelvad_device_open(handle); }));
    EXPECT_EQ(kelvad_update_device(handle, path.c_str()), DEVICE_CLOSED);
}

TEST_F(UpdateTest, AReaderWithoutTheRebootIntoItsBootloaderCannotBeUpdated) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    const uint16_t withoutReboot[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0080, 0x0200,
                                      0x0210, 0x0220, 0x0300, 0x0040, 0x0320, 0x0330, 0x0500};
    ASSERT_EQ(kelvad_sim_set_capabilities("T1", 0, withoutReboot, std::size(withoutReboot)), 0);
    unsigned int handle = 0;
    ASSERT_EQ(open(listed("T1"), &handle), NO_ERROR);
    EXPECT_FALSE(kelvad_device_update_supported(handle));
    // The path is not looked at.
    EXPECT_EQ(kelvad_update_device(handle, "/nonexistent/package.zip"), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_update_device(handle, nullptr), UNKNOWN_ERROR);
}

}  // namespace
}  // namespace kelvad_capi_test
