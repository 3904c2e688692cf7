/*
 * Tests `validateAndSelect`, which checks a firmware zip package against the reader and picks the
 * STM image and ESP image to flash. Small JSON helpers build manifests, and `package` writes them
 * into zips together with the image entries. `ValidationTest` opens a simulated reader and reads
 * its reference number and chip fields into the session. Only then does it build the
 * `FwUpdatePrivate` whose checks use those values. `validate` runs the checks and also asserts
 * that they send the reader nothing beyond the session's own background traffic. The tests cover
 * refusals, selection by version and chip, compression methods, signed CRCs, development builds,
 * factory reset and how the reference number is resolved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "protocol/protocol_constants.h"
#include "reports/request/data_fields.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/firmware_update/package_builder.h"

namespace package_test {
namespace {

using namespace kelvad_e2e;
using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;
using Error = FwUpdate::Error;
using Versions = FwUpdatePrivate::Versions;
using json = nlohmann::json;

// What the simulated Tarvo reports: reference number, chips and versions.
constexpr const char* Ref = "QT RVN 204";
constexpr const char* Stm = "STM32F401CC";
constexpr const char* Esp = "ESP32-S3";
// Both reader versions differ from the helpers' default image versions (10500 and 20200), so a
// default image is always a candidate for flashing.
constexpr uint32_t StmVersion = 10400;
constexpr uint32_t EspVersion = 20100;
// Data field ids for the chip fields. `readFields` reads them together with field 8, which holds
// the reference number.
constexpr uint16_t StmField = 10;
constexpr uint16_t EspField = 12;

// Builds one STM image entry of the manifest. It names a single file, with its CRC-32 under
// `file`.
json stmImage(const std::string& file, int version = 10500, const std::string& chip = Stm, uint32_t crc = 0) {
    return {{"type", "STM"}, {"revision", chip}, {"version", version}, {"file", {{"file", file}, {"crc32", crc}}}};
}
// An ESP image names a list of files, each placed at a flash address.
json espImage(const std::vector<json>& files, int version = 20200, const std::string& chip = Esp) {
    return {{"type", "ESP"}, {"revision", chip}, {"version", version}, {"files", files}};
}
json espFile(const std::string& file, uint32_t address, uint32_t crc = 0) {
    return {{"file", file}, {"address", address}, {"crc32", crc}};
}
// The product name is fixed, and by default the image is supported only on the simulated reader's
// reference number.
json manifest(const std::vector<json>& images, const std::vector<std::string>& refs = {Ref}) {
    return {{"productName", "Tarvo"}, {"supportedRefNumbers", refs}, {"images", images}};
}
// The manifest entry that every package built by these helpers carries.
Entry manifestEntry(const json& m) { return {"manifest.json", bytesOf(m.dump()), true}; }

// A simulated Tarvo whose reference number and chip names are in the
// DataFields table, read through the session's engine and threads as an
// update reads them.
class ValidationTest : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        device = attachAndOpen("tarvo", "FW-1");
        // The fields must be read before `d` is built, so that its checks see the reader's
        // reference number and chip names.
        readFields();
        d = std::make_unique<FwUpdatePrivate>(nullptr, device->protocolHandler().requestHandler(), StmField,
                                              EspField);
    }
    void TearDown() override {
        d.reset();
        device.reset();
        E2ETest::TearDown();
    }
    // Reads the reference number field (8) and both chip fields through the `DataFields` report,
    // and waits until the reader answers `Ok`.
    void readFields() {
        auto* fields = device->protocolHandler().requestHandler().getReport<rpt::request::DataFields>();
        ASSERT_NE(fields, nullptr);
        OutcomeProbe probe;
        fields->readDataFieldValues({8, StmField, EspField}, probe.callback());
        const auto outcome = probe.wait();
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
    }
    // Runs the checks; the reader hears nothing but the session's own traffic
    // meanwhile: its heartbeat, and the queue-depth read that a heartbeat
    // queued while the depth is low brings along.
    FwUpdate::SelectedUpdates validate(const fs::path& zip, Versions versions = defaults(), bool factoryReset = false,
                                       bool acceptUnset = false, bool ignoreStmDev = false) {
        // The traffic index taken before the checks run limits the scan below to what was sent
        // during them.
        const size_t before = kelvad_sim_traffic_count();
        auto selected = d->validateAndSelect(zip.string(), versions, factoryReset, acceptUnset, ignoreStmDev);
        for (const auto& t : traffic(before)) {
            if (!t.toDevice()) continue;
            // A read of the `QueueDepth` field is recognised by the 16-bit field id at offset 2 of
            // a `DataFieldRead` report.
            const bool queueDepthRead =
                t.reportId() == rpt::reportid::DataFieldRead && u16At(t.data.data(), 2) == rpt::datafield::QueueDepth;
            EXPECT_TRUE(t.reportId() == rpt::reportid::Heartbeat || queueDepthRead)
                << "the checks sent report " << std::hex << t.reportId() << " to the reader";
        }
        return selected;
    }
    static Versions defaults() {
        Versions v;
        v.stm = StmVersion;
        v.esp = EspVersion;
        return v;
    }
    // Writes the entries as a zip in the temporary directory and returns its path, so each case
    // gets its own file.
    fs::path package(const std::string& name, const std::vector<Entry>& entries) {
        const fs::path path = dir.file(name);
        writePackage(path, entries);
        return path;
    }

    TempDir dir;
    std::unique_ptr<HidSerialDevice> device;
    std::unique_ptr<FwUpdatePrivate> d;
};

TEST_F(ValidationTest, EveryFaultOfAPackageAnswersItsError) {
    // Distinct byte patterns for the two images, so data from one file cannot pass as the other.
    const Bytes image = pattern(4000, 1);
    const Bytes app = pattern(3000, 2);
    const json twoStm = manifest({stmImage("stm.bin")});
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        Error expected;
        // When set, the refusal must add exactly one error log line that contains this text.
        const char* logged = nullptr;  // a line the refusal logs
    };
    // Each case builds its package only when it runs, inside its own trace scope.
    auto zip = [&](const char* name, std::vector<Entry> entries) {
        return [this, name, entries] { return package(name, entries); };
    };
    // Writes bytes that are not a zip archive at all.
    auto raw = [&](const char* name, Bytes bytes) {
        return [this, name, bytes] {
            writeWhole(dir.file(name), bytes);
            return dir.file(name);
        };
    };
    std::string padded = twoStm.dump();
    // The manifest is padded with spaces to one byte past the cap. The JSON stays valid, so only
    // its size is refused.
    padded.resize(FwUpdatePrivate::MaxManifestSize + 1, ' ');
    // Builds a manifest that has an STM image plus an ESP image with the given files and maximum
    // flash size.
    auto withEsp = [&](const std::vector<json>& files, uint32_t maxFlashSize = FwUpdate::DefaultMaxFlashSize) {
        json esp = espImage(files);
        esp["maxFlashSize"] = maxFlashSize;
        return manifestEntry(manifest({stmImage("stm.bin"), esp}));
    };
    // Sixty-four files that all name the same entry.
    const std::vector<json> sixtyFourTimes(64, espFile("big.bin", 0));
    const std::vector<json> tooManyFiles(FwUpdatePrivate::MaxPackageEntries + 1, espFile("app.bin", 0));
    std::vector<Entry> tooManyEntries = {manifestEntry(twoStm), {"stm.bin", image}};
    // Two entries are already present, so adding up to index `MaxPackageEntries` inclusive gives
    // `MaxPackageEntries + 1` entries: 1025, one past the limit.
    for (std::size_t i = tooManyEntries.size(); i <= FwUpdatePrivate::MaxPackageEntries; ++i) {
        tooManyEntries.push_back({"other" + std::to_string(i), {}, Stored});
    }
    const std::vector<Case> cases = {
        {"no manifest", zip("a.zip", {{"stm.bin", image}}), Error::InvalidManifest},
        {"empty manifest", zip("b.zip", {{"manifest.json", {}}, {"stm.bin", image}}), Error::InvalidManifest},
        {"no zip", raw("c.zip", bytesOf(twoStm.dump())), Error::InvalidManifest},
        {"manifest no JSON", zip("d.zip", {{"manifest.json", bytesOf("{images")}}), Error::InvalidManifest},
        {"manifest a list", zip("e.zip", {{"manifest.json", bytesOf("[{}]")}}), Error::InvalidManifest},
        {"version a string", zip("f.zip", {{"manifest.json", bytesOf(R"({"version":"1"})")}}),
         Error::InvalidManifest},
        {"manifest over its cap", zip("g.zip", {{"manifest.json", bytesOf(padded)}, {"stm.bin", image}}),
         Error::InvalidManifest},
        {"empty object", zip("h.zip", {{"manifest.json", bytesOf("{}")}}), Error::RefNumberNotSupported},
        {"other reader", zip("i.zip", {manifestEntry(manifest({stmImage("stm.bin")}, {"QT RVN 2040"})),
                                       {"stm.bin", image}}),
         Error::RefNumberNotSupported},
        {"ESP only", zip("j.zip", {manifestEntry(manifest({espImage({})})), {"stm.bin", image}}),
         Error::NoStmImage},
        {"STM for another chip", zip("k.zip", {manifestEntry(manifest({stmImage("stm.bin", 1, "STM32F411CE")})),
                                               {"stm.bin", image}}),
         Error::NoStmImage},
        {"STM file absent", zip("l.zip", {manifestEntry(twoStm)}), Error::FileNotFound},
        {"STM file empty", zip("m.zip", {manifestEntry(twoStm), {"stm.bin", {}}}), Error::FileNotFound},
        {"STM crc32 wrong", zip("n.zip", {manifestEntry(manifest({stmImage("stm.bin", 1, Stm, crcOf(image) + 1)})),
                                          {"stm.bin", image}}),
         Error::FileCheckFailed},
        {"STM absurd declared size",
         [&] {
             // `patchDeclaredSize` sets the size declared for the entry to `0x7FFFFFFF`, which the
             // log line prints as 2147483647.
             const fs::path p = package("o.zip", {manifestEntry(twoStm), {"stm.bin", image, false}});
             patchDeclaredSize(p, "stm.bin", 0x7FFFFFFFu);
             return p;
         },
         Error::FileCheckFailed, "Package entry stm.bin holds 2147483647 bytes, more than the 16777216 left"},
        {"cut inside the STM data",
         [&] {
             const fs::path p = package("p.zip", {manifestEntry(twoStm), {"stm.bin", image, false}});
             Bytes bytes = readWhole(p);
             // Cutting the archive in half cuts into the STM entry's data; this is refused as
             // `FileNotFound`.
             bytes.resize(bytes.size() / 2);
             writeWhole(p, bytes);
             return p;
         },
         Error::FileNotFound},
        {"no ESP image for the chip",
         zip("q.zip", {manifestEntry(manifest({stmImage("stm.bin"), espImage({}, 1, "ESP32")})), {"stm.bin", image}}),
         Error::NoEspImage},
        {"ESP file absent",
         zip("r.zip", {manifestEntry(manifest({stmImage("stm.bin"), espImage({espFile("app.bin", 0)})})),
                       {"stm.bin", image}}),
         Error::FileNotFound},
        {"ESP file over maxFlashSize",
         zip("s.zip", {manifestEntry(manifest({stmImage("stm.bin"), [&] {
                           json e = espImage({espFile("app.bin", 0)});
                           // One byte less than the 3000-byte `app.bin`, matching the logged "2999
                           // left".
                           e["maxFlashSize"] = app.size() - 1;
                           return e;
                       }()})),
                       {"stm.bin", image},
                       {"app.bin", app}}),
         Error::FileCheckFailed, "Package entry app.bin holds 3000 bytes, more than the 2999 left for its image"},
        {"ESP second file crc32 wrong",
         zip("t.zip", {manifestEntry(manifest({stmImage("stm.bin"),
                                               espImage({espFile("boot.bin", 0, crcOf(image)),
                                                         espFile("app.bin", 0x10000, crcOf(app) ^ 0x80000000u)})})),
                       {"stm.bin", image},
                       {"boot.bin", image},
                       {"app.bin", app}}),
         Error::FileCheckFailed},
        {"manifest in xz", zip("u.zip", {{"manifest.json", bytesOf(twoStm.dump()), Xz}, {"stm.bin", image}}),
         Error::InvalidManifest, "Package entry manifest.json is compressed with xz (zip method 95)"},
        {"STM file in lzma", zip("v.zip", {manifestEntry(twoStm), {"stm.bin", image, Lzma}}), Error::FileCheckFailed,
         "Package entry stm.bin is compressed with lzma (zip method 14)"},
        {"ESP file in zstd",
         zip("w.zip", {withEsp({espFile("app.bin", 0)}), {"stm.bin", image}, {"app.bin", app, Zstd}}),
         Error::FileCheckFailed, "Package entry app.bin is compressed with zstd (zip method 93)"},
        {"ESP files over maxFlashSize together",
         zip("x.zip", {withEsp({espFile("boot.bin", 0), espFile("app.bin", 0x10000)}, 6999),
                       {"stm.bin", image}, {"boot.bin", image}, {"app.bin", app}}),
         Error::FileCheckFailed, "Package entry app.bin holds 3000 bytes, more than the 2999 left for its image"},
        // A package of 21 KB whose one entry would be held 64 times: 1 GiB.
        {"ESP image naming a 16 MiB entry 64 times",
         zip("y.zip", {withEsp(sixtyFourTimes), {"stm.bin", image}, {"big.bin", Bytes(16u << 20, 0)}}),
         Error::FileCheckFailed, "Package entry big.bin is named by 64 files of its image and holds 16777216 bytes"},
        {"ESP image of more files than a package holds",
         zip("z.zip", {withEsp(tooManyFiles), {"stm.bin", image}, {"app.bin", app}}), Error::FileCheckFailed,
         "The ESP image for ESP32-S3 names 1025 files, more than the 1024 a package may hold"},
        {"more entries than a package holds", zip("aa.zip", tooManyEntries), Error::InvalidManifest,
         "has more than the 1024 entries allowed"},
    };
    // Every refusal must leave both selections empty, whatever error it gives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no logged text expected, the count is taken over an empty string and never
        // compared.
        const int before = log.countContaining(HidLogLevel::Error, c.logged != nullptr ? c.logged : "");
        const auto selected = validate(c.make());
        EXPECT_EQ(selected.error, c.expected);
        EXPECT_FALSE(selected.stm);
        EXPECT_FALSE(selected.esp);
        if (c.logged != nullptr) {
            EXPECT_EQ(log.countContaining(HidLogLevel::Error, c.logged), before + 1);
        }
    }
}

TEST_F(ValidationTest, TheFirstImageTheReaderDoesNotRunIsSelectedWithItsFiles) {
    const Bytes stmA = pattern(5000, 1), stmB = pattern(6000, 2), boot = pattern(2000, 3), app = pattern(70000, 4);
    // The manifest also holds an image of another type and an image for another STM chip; only
    // images matching the reader's chips are considered.
    const fs::path full = package(
        "full.zip",
        {manifestEntry(manifest({json::object({{"type", "FPGA"}}),
                                 stmImage("a.bin", StmVersion),
                                 stmImage("other.bin", 99, "STM32F411CE"),
                                 stmImage("b.bin", 10500, Stm, crcOf(stmB)),
                                 espImage({espFile("boot.bin", 0, crcOf(boot)), espFile("app.bin", 0x10000)}),
                                 espImage({}, EspVersion)})),
         {"a.bin", stmA, false},
         {"b.bin", stmB, true},
         {"boot.bin", boot, false},
         {"app.bin", app, true}});

    // `a.bin` already has the reader's STM version, so the next image for this chip, `b.bin`, is
    // chosen. The first ESP image is at 20200, not the reader's 20100, so it is chosen, with both
    // of its files in manifest order.
    auto selected = validate(full);
    ASSERT_EQ(selected.error, Error::Ok);
    ASSERT_TRUE(selected.stm);
    EXPECT_EQ(selected.stm->file, "b.bin") << "the first image has the reader's version";
    EXPECT_EQ(selected.stm->data, stmB);
    ASSERT_TRUE(selected.esp);
    ASSERT_EQ(selected.esp->files.size(), 2u);
    EXPECT_EQ(selected.esp->files[0].data, boot);
    EXPECT_EQ(selected.esp->files[1].data, app);
    EXPECT_EQ(selected.esp->files[1].address, 0x10000u);
    // The manifest declares no `maxFlashSize`, so the selection carries 16777216.
    EXPECT_EQ(selected.esp->maxFlashSize, 16777216u);
}

// bzip2 entries too, also beside entries of other methods; and the entries
// of every selected file come out of one pass.
TEST_F(ValidationTest, EveryMethodAPackageMayUseIsReadByteForByte) {
    const Bytes stmBytes = pattern(5000, 1), boot = pattern(2000, 3), app = pattern(70000, 4);
    const json m = manifest({stmImage("stm.bin"), espImage({espFile("boot.bin", 0), espFile("app.bin", 0x10000)})});
    struct Case {
        const char* what;
        Method manifest, stm, boot, app;
    };
    const std::vector<Case> cases = {
        {"stored", Stored, Stored, Stored, Stored},
        {"deflated", Deflated, Deflated, Deflated, Deflated},
        {"bzip2", Bzip2, Bzip2, Bzip2, Bzip2},
        {"deflated manifest, bzip2 images", Deflated, Bzip2, Stored, Bzip2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own zip name, built from its description.
        const fs::path zip = package(std::string(c.what) + ".zip", {{"manifest.json", bytesOf(m.dump()), c.manifest},
                                                                    {"stm.bin", stmBytes, c.stm},
                                                                    {"boot.bin", boot, c.boot},
                                                                    {"app.bin", app, c.app}});
        const auto selected = validate(zip);
        ASSERT_EQ(selected.error, Error::Ok);
        ASSERT_TRUE(selected.stm);
        EXPECT_EQ(selected.stm->data, stmBytes);
        ASSERT_TRUE(selected.esp);
        ASSERT_EQ(selected.esp->files.size(), 2u);
        EXPECT_EQ(selected.esp->files[0].data, boot);
        EXPECT_EQ(selected.esp->files[1].data, app);
    }
}

TEST_F(ValidationTest, ACrc32WrittenAsASignedNumberChecksTheFile) {
    // An image whose CRC-32 has its top bit set, so that its signed form is negative.
    Bytes image;
    // Tries seeds until the image's CRC-32 has its top bit set, so its value is at least
    // `0x80000000`.
    for (uint8_t seed = 1; crcOf(image = pattern(3000, seed)) < 0x80000000u; ++seed) {
    }
    // The CRC minus 2^32: a CRC of `0x80000000` becomes -2147483648, the same 32 bits read as a
    // signed number.
    const auto signedCrc = static_cast<int64_t>(crcOf(image)) - (int64_t{1} << 32);
    json stm = stmImage("stm.bin");
    stm["file"]["crc32"] = signedCrc;
    json esp = espImage({espFile("app.bin", 0)});
    esp["files"][0]["crc32"] = signedCrc;
    const auto selected = validate(package("signed.zip", {manifestEntry(manifest({stm, esp})),
                                                          {"stm.bin", image}, {"app.bin", image}}));
    ASSERT_EQ(selected.error, Error::Ok);
    EXPECT_EQ(selected.stm->data, image);
    EXPECT_EQ(selected.esp->files.at(0).data, image);

    // One more than the correct signed value must fail the check, so the negative form is really
    // compared and not ignored.
    stm["file"]["crc32"] = signedCrc + 1;
    EXPECT_EQ(validate(package("wrong.zip", {manifestEntry(manifest({stm})), {"stm.bin", image}})).error,
              Error::FileCheckFailed);
}

TEST_F(ValidationTest, TheReadersVersionsDevelopmentBuildsAndFactoryResetDecideWhatIsFlashed) {
    const Bytes stmA = pattern(500, 1), stmB = pattern(600, 2), boot = pattern(200, 3);
    // Both images of each chip at the reader's versions; the second ESP image has no files.
    const fs::path same = package("same.zip", {manifestEntry(manifest({stmImage("a.bin", StmVersion),
                                                                      stmImage("b.bin", StmVersion),
                                                                      espImage({espFile("boot.bin", 0)}, EspVersion),
                                                                      espImage({}, EspVersion)})),
                                               {"a.bin", stmA},
                                               {"b.bin", stmB},
                                               {"boot.bin", boot}});
    // Builds the reader's versions: STM stays at `StmVersion`, while the STM development flag, the
    // ESP version and the ESP development flag are set per case.
    auto with = [](uint32_t stmDev, uint32_t esp, uint32_t espDev) {
        Versions v = defaults();
        v.stmDev = stmDev;
        v.esp = esp;
        v.espDev = espDev;
        return v;
    };
    struct Case {
        const char* what;
        Versions versions;
        bool factoryReset;
        bool ignoreStmDev;
        bool stm;  // a.bin
        bool esp;  // the first ESP image, with its file
    };
    // Neither chip is flashed when it is up to date. A nonzero STM development flag selects
    // `a.bin`, the first STM image, even at the same version, unless `ignoreStmDev` is set. A
    // nonzero ESP development flag, a factory reset, or a different ESP version selects the first
    // ESP image. In the factory reset case the STM image stays unselected.
    const std::vector<Case> cases = {
        {"up to date", with(0, EspVersion, 0), false, false, false, false},
        {"STM development build", with(1, EspVersion, 0), false, false, true, false},
        {"STM development build ignored", with(1, EspVersion, 0), false, true, false, false},
        {"ESP development build", with(0, EspVersion, 1), false, false, false, true},
        {"factory reset", with(0, EspVersion, 0), true, false, false, true},
        {"other ESP version", with(0, 1, 0), false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = validate(same, c.versions, c.factoryReset, false, c.ignoreStmDev);
        EXPECT_EQ(s.error, Error::Ok);
        ASSERT_EQ(s.stm.has_value(), c.stm);
        if (s.stm) {
            EXPECT_EQ(s.stm->data, stmA);
        }
        ASSERT_EQ(s.esp.has_value(), c.esp);
        if (s.esp) {
            ASSERT_EQ(s.esp->files.size(), 1u);
            EXPECT_EQ(s.esp->files[0].data, boot);
        }
    }

    // An image without files that qualifies is an update without files.
    const fs::path noFiles = package("nofiles.zip", {manifestEntry(manifest({stmImage("a.bin", StmVersion),
                                                                             espImage({}, EspVersion + 1)})),
                                                     {"a.bin", stmA}});
    // The ESP image at `EspVersion + 1` qualifies although it has no files; `a.bin` matches the
    // reader's STM version and is skipped.
    const auto s = validate(noFiles);
    EXPECT_EQ(s.error, Error::Ok);
    EXPECT_FALSE(s.stm);
    ASSERT_TRUE(s.esp);
    EXPECT_TRUE(s.esp->files.empty());
}

TEST_F(ValidationTest, WithoutAnEspFieldOrEspImagesNoEspImageIsConsidered) {
    const Bytes image = pattern(100, 1);
    const fs::path zip = package("esp.zip", {manifestEntry(manifest({stmImage("stm.bin"), espImage({}, 1, "ESP32")})),
                                             {"stm.bin", image}});
    // The package's only ESP image is for another chip, so with an ESP field configured the check
    // fails.
    EXPECT_EQ(validate(zip).error, Error::NoEspImage);
    // Built without an ESP field, the instance ignores ESP images: the same package passes, and
    // only the STM image is selected.
    d = std::make_unique<FwUpdatePrivate>(nullptr, device->protocolHandler().requestHandler(), StmField,
                                          std::nullopt);
    const auto selected = validate(zip);
    EXPECT_EQ(selected.error, Error::Ok);
    EXPECT_TRUE(selected.stm);
    EXPECT_FALSE(selected.esp);
}

TEST_F(ValidationTest, TheReadersReferenceNumberAndChipsWinOverTheConfiguredOnesWhenTheyAreText) {
    const Bytes image = pattern(100, 1);
    const fs::path zip = package(
        "ref.zip", {manifestEntry(manifest({stmImage("stm.bin", 1, "STM32F411CE")}, {"QT CONF 1"})), {"stm.bin", image}});
    // After `readFields`, the chip names come from the reader's text fields, not from the
    // configured names.
    EXPECT_EQ(d->stmChipName(), Stm);
    EXPECT_EQ(d->espChipName(), Esp);
    d->refNumber = Ref;
    // The package supports only "QT CONF 1", while the reader reports `Ref`, so it is refused.
    EXPECT_EQ(validate(zip).error, Error::RefNumberNotSupported);
    // With `acceptUnset`, the reference check passes, and the failure moves on to the STM chip:
    // the reader's chip does not match the image's.
    EXPECT_EQ(validate(zip, defaults(), false, true).error, Error::NoStmImage)
        << "the reader's number is the configured one, then its chip is matched";
    // Even with "QT CONF 1" set directly on the instance, the reader's own text number is the one
    // compared.
    d->refNumber = "QT CONF 1";
    EXPECT_EQ(validate(zip, defaults(), false, true).error, Error::RefNumberNotSupported)
        << "the reader's own number counts";

    struct Case {
        const char* what;
        std::function<void()> setRef;
        bool acceptUnset;
        Error expected;
    };
    // "ref not set" passes only when `acceptUnset` is set, and an empty reference number passes
    // with it. A numeric field falls back to the configured number, which the package supports.
    const std::vector<Case> cases = {
        {"ref not set", [] { kelvad_sim_set_field_text("FW-1", 8, "refNumber", "ref not set", 1); }, true,
         Error::Ok},
        {"ref not set, not accepted", [] { kelvad_sim_set_field_text("FW-1", 8, "refNumber", "ref not set", 1); },
         false, Error::RefNumberNotSupported},
        {"empty ref", [] { kelvad_sim_set_field_text("FW-1", 8, "refNumber", "", 1); }, true, Error::Ok},
        {"ref a number: the configured one", [] { kelvad_sim_set_field_u32("FW-1", 8, "refNumber", 7, 1); }, false,
         Error::Ok},
    };
    // Chip fields that hold no text leave the configured names in charge.
    ASSERT_EQ(kelvad_sim_set_field_u32("FW-1", StmField, "stmChip", 411, 1), 0);
    // With non-text chip fields, the configured chip names apply, which is why the same STM image
    // now matches.
    ASSERT_EQ(kelvad_sim_set_field_bool("FW-1", EspField, "espChip", 1, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setRef();
        // The fields are read again after each change, so the instance sees the new reference
        // number.
        readFields();
        EXPECT_EQ(d->stmChipName(), "STM32F411CE");
        EXPECT_EQ(d->espChipName(), "ESP32S3");
        EXPECT_EQ(validate(zip, defaults(), false, c.acceptUnset).error, c.expected);
    }
}

}  // namespace
}  // namespace package_test
