// Writes the seed corpus of every fuzz target and their dictionaries from the
// library's own constants: make_fuzz_corpus <output dir> (fuzz/ of the source
// tree to refresh the committed ones). The files are small and the same on
// every run, so a refresh shows in the diff only what changed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/engine_ops.h"
#include "fuzz/seed_package.h"
#include "protocol/protocol_constants.h"
#include "protocol/raw_report.h"
#include "reports/request/bulk_transfer.h"
#include "reports/request/tarvo_trigger_measurement.h"

namespace {

namespace fs = std::filesystem;
using namespace kvd::devices::kelvad::hid::report;
using kelvad_fuzz::Bytes;
using Tarvo = request::TarvoTriggerMeasurement;
namespace ops = kelvad_fuzz::engine;

fs::path root;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write(const std::string& target, const std::string& name, const std::string& text) {
    write(target, name, Bytes(text.begin(), text.end()));
}
Bytes bytesOf(const RawReport& report) { return Bytes(report.bytes.begin(), report.bytes.end()); }

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- the describer: one report of every id it knows, and odd ones ----------

struct NamedId {
    const char* name;
    uint16_t id;
};
const NamedId KnownIds[] = {
    {"supported_reports", reportid::SupportedReports}, {"acknowledge", reportid::Acknowledge},
    {"bulk", reportid::Bulk}, {"heartbeat", reportid::Heartbeat}, {"api_version", reportid::ApiVersion},
    {"abort", reportid::Abort}, {"device_log", reportid::DeviceLog}, {"versions", reportid::Versions},
    {"bootloader_reboot", reportid::BootloaderReboot}, {"bootloader_flash", reportid::BootloaderFlashOut},
    {"bootloader_esp_flash", reportid::BootloaderEspFlashOut},
    {"bootloader_checksum", reportid::BootloaderChecksum}, {"bootloader_lock", reportid::BootloaderLock},
    {"data_field_read", reportid::DataFieldRead}, {"data_field_write", reportid::DataFieldWrite},
    {"data_field_description", reportid::DataFieldDescription}, {"file_read", reportid::FileRead},
    {"file_write", reportid::FileWrite}, {"file_list", reportid::FileList}, {"rpc_list", reportid::RpcList},
    {"rpc_start", reportid::RpcStart}, {"status", reportid::Status}, {"environment", reportid::Environment},
    {"abs_trigger", reportid::AbsTrigger}, {"abs_wavelength", reportid::AbsWavelength},
    {"kesta_trigger", reportid::KestaTrigger}, {"led_bar_effects", reportid::LedBarEffects},
    {"progress", reportid::Progress}, {"abs_module_setup", reportid::AbsModuleSetup},
    {"abs_module_data", reportid::AbsModuleData}, {"pelto_data", reportid::PeltoData},
    {"tarvo_data", reportid::TarvoData}, {"kesta_data", reportid::KestaData}, {"esp_status", reportid::EspStatus},
};

void describerSeeds() {
    for (const NamedId& known : KnownIds) {
        RawReport r;
        r.setReportId(known.id);
        // Numbers everywhere and text where a layout has some: every field has a value.
        for (std::size_t i = 2; i < RawReport::RqOffset; ++i)
            r.setU8(i, static_cast<uint8_t>(i < 6 ? i : 'a' + i % 26));
        r.setRq(rq::make(rq::HostRequester, 3, 1));
        write("describe_report", known.name, bytesOf(r));
    }
    RawReport ack;
    ack.setReportId(reportid::Acknowledge);
    ack.setU16(2, reportid::Environment);
    ack.setU16(4, 7);
    ack.setText(6, "motor stalled", 56);
    write("describe_report", "acknowledge_with_text", bytesOf(ack));
    RawReport full;  // every byte set: texts fill their whole width
    full.bytes.fill(0xFF);
    full.setReportId(reportid::FileList);
    write("describe_report", "file_list_all_ones", bytesOf(full));
    write("describe_report", "unknown_id", bytesOf(RawReport{}));
    write("describe_report", "short", cat({le16(reportid::Acknowledge), {0x10}}));
}

// ---- the engine: inputs in the byte code of engine_ops.h -------------------

class Ops {
public:
    explicit Ops(uint8_t flags, uint8_t depth = 0) : bytes_{flags, depth} {}
    // Answers the index-th report the engine wrote.
    Ops& reply(uint8_t index, ops::ReplyKind kind, const Bytes& payload = {}, ops::RqChange change = ops::KeepRq) {
        bytes_.insert(bytes_.end(), {ops::Reply, index, kind, change, static_cast<uint8_t>(payload.size())});
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        return *this;
    }
    Ops& ack(uint8_t index, uint8_t code = 0) { return reply(index, ops::Ack, {code}); }
    Ops& raw(const RawReport& report) {
        bytes_.push_back(ops::Raw);
        bytes_.insert(bytes_.end(), report.bytes.begin(), report.bytes.end());
        return *this;
    }
    Ops& step(int count = 1) {
        bytes_.insert(bytes_.end(), static_cast<std::size_t>(count), ops::Step);
        return *this;
    }
    Ops& request(ops::RequestKind kind, uint8_t argument = 0) {
        bytes_.insert(bytes_.end(), {ops::Request, kind, argument});
        return *this;
    }
    Ops& abort(uint8_t how) {
        bytes_.insert(bytes_.end(), {ops::Abort, how});
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// A page of a Tarvo measurement, payload from byte 2: page, count, sig, ref,
// duration, twelve values, then the flags at byte 60.
Bytes tarvoPage(uint8_t page, uint8_t count, uint8_t flags) {
    Bytes p = cat({{page, count}, le16(450), le16(0), le32(2500)});
    for (int k = 0; k < 12; ++k) {
        const Bytes value = le32(0x3F800000u + static_cast<uint32_t>(page * 12 + k));
        p.insert(p.end(), value.begin(), value.end());
    }
    p.resize(60 - 2, 0);
    p.push_back(flags);
    p.push_back(static_cast<uint8_t>(100 * (page + 1) / count));
    return p;
}

// A description of a field, payload from byte 2: index, count, name, flags at byte 61.
Bytes description(uint16_t index, uint16_t count, const std::string& name, uint8_t flags) {
    Bytes p = cat({le16(index), le16(count)});
    p.insert(p.end(), name.begin(), name.end());
    p.resize(61 - 2, 0);
    p.push_back(flags);
    return p;
}

void engineSeeds() {
    const std::string t = "engine_incoming";
    // The engine writes the three starting requests one at a time: the
    // environment read (0), the field list (1), the measurement (2).
    Ops answered(0);
    answered.ack(0).reply(0, ops::EnvironmentReply, cat({le16(2150), le16(45000)}));
    answered.ack(1)
        .reply(1, ops::DataFieldDescription, description(datafield::Identification, 2, "Identification", 0x82))
        .reply(1, ops::DataFieldDescription, description(datafield::RefNumber, 2, "RefNumber", 0xC2));
    answered.ack(2);
    for (uint8_t page = 0; page < 8; ++page) answered.reply(2, ops::TarvoPage, tarvoPage(page, 8, Tarvo::PageResult));
    write(t, "all_answered", answered.bytes());

    Ops outOfOrder(0);
    outOfOrder.ack(0).reply(0, ops::EnvironmentReply).ack(1);
    outOfOrder.reply(1, ops::DataFieldDescription, description(datafield::Identification, 1, "Id", 0x82)).ack(2);
    for (uint8_t page : {0, 1, 3, 2, 4}) outOfOrder.reply(2, ops::TarvoPage, tarvoPage(page, 8, Tarvo::PageResult));
    // The engine asks for the measurement again: its pages come marked repeated.
    outOfOrder.ack(3);
    for (uint8_t page = 0; page < 8; ++page)
        outOfOrder.reply(3, ops::TarvoPage, tarvoPage(page, 8, Tarvo::PageResult | Tarvo::PageRepeated));
    write(t, "pages_out_of_order", outOfOrder.bytes());

    // A long text value: the first part in the read's reply, the rest in a bulk chunk.
    Ops longValue(0);
    longValue.ack(0, 2).ack(1, 1).ack(2, 4).request(ops::FieldValueRead, datafield::Identification).ack(3);
    // Flags: text (2) with more to come (0x10); 52 bytes here, the rest of 60 in a chunk.
    Bytes first = cat({le16(datafield::Identification), {0x10 | 2}});
    first.resize(first.size() + request::bulk::ChunkSize, 'x');
    longValue.reply(3, ops::DataFieldValue, first);
    Bytes chunk = cat({le32(request::bulk::ChunkSize), le32(request::bulk::ChunkSize + 8)});
    chunk.resize(chunk.size() + 8, 'y');
    longValue.reply(3, ops::BulkChunk, chunk);
    write(t, "long_value_and_error_codes", longValue.bytes());

    Ops timeouts(ops::ZeroDeadlines);
    timeouts.step(8).request(ops::EnvironmentRead).step(8);
    write(t, "zero_deadlines", timeouts.bytes());

    Ops versionThree(static_cast<uint8_t>((3 << ops::VersionShift) | ops::DepthKnown), 3);
    versionThree.ack(0).ack(1).ack(2).reply(0, ops::EnvironmentReply, {}, ops::NoRequester);
    versionThree.reply(1, ops::DataFieldDescription, description(datafield::Identification, 1, "Id", 0x82),
                       ops::OtherRequester);
    versionThree.request(ops::TarvoCalibrate, 1).abort(1).request(ops::EnvironmentRead).abort(2);
    write(t, "version3_queue_depth_aborts", versionThree.bytes());

    RawReport stray;
    stray.setReportId(reportid::DeviceLog);
    stray.setRq(rq::make(0x8000, 1, 0));
    // The reader's own log stream: a message in two chunks, level at 2, offset at 3, length at 7, text from 11.
    Ops deviceLog(static_cast<uint8_t>(3 << ops::VersionShift));  // from version 3 on, the reader may send on its own
    for (uint32_t offset : {0u, 50u}) {
        RawReport chunk;
        chunk.setReportId(reportid::DeviceLog);
        chunk.setRq(rq::make(0x8000, 2, static_cast<uint8_t>(offset / 50)));
        chunk.setU8(2, 3);
        chunk.setU32(3, offset);
        chunk.setU32(7, 60);
        chunk.setText(11, offset == 0 ? std::string(50, 'm') : std::string(10, 'n'), 50);
        deviceLog.raw(chunk);
    }
    write(t, "device_log_stream", deviceLog.bytes());

    // The start-up handshake with nothing supported before it: the capability
    // list (0), the protocol version (1), the queue depth (2), then a read (3).
    Ops handshake(ops::NothingSupported);
    Bytes page{0, 1};
    for (uint16_t id : {reportid::ApiVersion, reportid::Environment, reportid::DataFieldRead,
                        reportid::DataFieldDescription, reportid::Bulk, reportid::AbsTrigger, reportid::TarvoData}) {
        const Bytes le = le16(id);
        page.insert(page.end(), le.begin(), le.end());
    }
    handshake.request(ops::Handshake).ack(0).reply(0, ops::SupportedReportsPage, page);
    handshake.ack(1).reply(1, ops::ApiVersionReply, le32(3));
    handshake.ack(2).reply(2, ops::DataFieldValue, cat({le16(datafield::QueueDepth), {1}, le32(4)}));
    handshake.request(ops::EnvironmentRead).ack(3).reply(3, ops::EnvironmentReply);
    write(t, "handshake", handshake.bytes());

    Ops unasked(ops::Sequential);
    unasked.raw(stray).reply(0, ops::AnyId, le16(0x7777)).reply(0, ops::AbortReply).abort(0);
    write(t, "unasked_reports", unasked.bytes());
    write(t, "nothing_supported", Ops(ops::NothingSupported).step().bytes());
}

// ---- the manifest and the package ------------------------------------------

// A manifest of one STM image for the seed package's chip with more keys.
std::string stmImage(const std::string& more) {
    return std::string(R"({"images": [{"type": "STM", "revision": ")") + kelvad_fuzz::SeedStmChip + "\", " + more +
           "}]}";
}

void manifestSeeds() {
    const std::string t = "update_manifest";
    write(t, "valid", kelvad_fuzz::seedManifest());
    write(t, "empty_object", std::string("{}"));
    write(t, "top_level_array", std::string("[{\"productName\": \"Tarvo\"}]"));
    write(t, "not_json", std::string("productName: Tarvo"));
    write(t, "trailing_text", std::string("{} {}"));
    write(t, "comment", std::string("{/* no */}"));
    write(t, "float_version", std::string("{\"version\": 1.5}"));
    write(t, "string_version", std::string("{\"version\": \"3\"}"));
    write(t, "version_out_of_range", std::string("{\"version\": 4294967296}"));
    write(t, "negative_crc", stmImage(R"("file": {"file": ")" + std::string(kelvad_fuzz::SeedStmFile) +
                                      R"(", "crc32": -1})"));
    write(t, "stm_without_file", stmImage(R"("version": 2)"));
    write(t, "image_not_object", std::string(R"({"images": [3]})"));
    write(t, "refs_not_strings", std::string(R"({"supportedRefNumbers": [1, 2]})"));
    write(t, "esp_files_not_array", std::string(R"({"images": [{"type": "ESP", "files": {"file": "a"}}]})"));
    write(t, "esp_without_files", std::string(R"({"images": [{"type": "ESP", "revision": ")") +
                                      kelvad_fuzz::SeedEspChip + R"(", "version": 1}]})");
    write(t, "deeply_nested", std::string(2000, '[') + std::string(2000, ']'));
    write(t, "unknown_type", std::string(R"({"images": [{"type": "FPGA"}, {"revision": "x"}]})"));
    write(t, "missing_file", stmImage(R"("version": 2, "file": {"file": "nothere.bin"})"));
    write(t, "bad_crc", stmImage(R"("version": 2, "file": {"file": ")" + std::string(kelvad_fuzz::SeedStmFile) +
                                 R"(", "crc32": 1})"));
}

void packageSeeds() {
    using kelvad_fuzz::zipOf;
    const std::string t = "update_package";
    write(t, "valid", zipOf(kelvad_fuzz::seedEntries()));
    write(t, "stored_manifest_only", zipOf({{"manifest.json", Bytes{'{', '}'}, false}}));
    write(t, "empty_manifest", zipOf({{"manifest.json", {}, true}}));
    write(t, "no_manifest", zipOf({{"readme.txt", Bytes{'h', 'i'}, true}}));
    write(t, "not_a_zip", std::string("this is no zip archive"));
    write(t, "empty_file", Bytes{});
    Bytes truncated = zipOf(kelvad_fuzz::seedEntries());
    truncated.resize(truncated.size() / 2);
    write(t, "truncated", truncated);
    // The manifest's stored size claims more than its bytes: local and central header.
    Bytes liar = zipOf({{"manifest.json", Bytes{'{', '}'}, false}});
    for (std::size_t at = 0; at + 4 <= liar.size(); ++at) {
        if (liar[at] == 'P' && liar[at + 1] == 'K' && liar[at + 2] == 3 && liar[at + 3] == 4) liar[at + 22] = 0x7F;
        if (liar[at] == 'P' && liar[at + 1] == 'K' && liar[at + 2] == 1 && liar[at + 3] == 2) liar[at + 24] = 0x7F;
    }
    write(t, "declared_size_lies", liar);
    // An image one byte over the cap: zeros, so that deflated it takes a few kilobytes.
    const Bytes oversize(kvd::devices::kelvad::hid::feature::FwUpdatePrivate::MaxImageSize + 1, 0);
    write(t, "oversize_image_declared", zipOf({{kelvad_fuzz::SeedStmFile, oversize, true, false}}));
    write(t, "oversize_image_streamed", zipOf({{kelvad_fuzz::SeedStmFile, oversize, true, true}}));
    write(t, "manifest_streamed", zipOf({{"manifest.json", Bytes{'{', '}'}, true, true}}));

    // The seed package with its images under other methods: bzip2 is read,
    // the others are refused before their data is decoded.
    auto withMethods = [](uint16_t stm, uint16_t esp) {
        std::vector<kelvad_test::RawEntry> raw;
        for (const auto& e : kelvad_fuzz::seedEntries()) {
            const bool manifest = e.name == "manifest.json";
            const uint16_t method = manifest ? kelvad_test::ZipDeflated : e.name == kelvad_fuzz::SeedStmFile ? stm : esp;
            raw.push_back(kelvad_test::rawEntry(e.name, e.bytes, method));
        }
        return kelvad_test::zipOfRaw(raw);
    };
    write(t, "bzip2_images", withMethods(kelvad_test::ZipBzip2, kelvad_test::ZipBzip2));
    write(t, "xz_stm_image", withMethods(kelvad_test::ZipXz, kelvad_test::ZipStored));
    write(t, "zstd_esp_files", withMethods(kelvad_test::ZipStored, kelvad_test::ZipZstd));
    // Compressed as a whole; and twice, with zeros after the first entry that
    // the zip reader searches through for the next.
    const Bytes valid = zipOf(kelvad_fuzz::seedEntries());
    write(t, "compressed_whole_gzip", kelvad_test::compressedWith(valid, archive_write_add_filter_gzip));
    write(t, "compressed_whole_bzip2", kelvad_test::compressedWith(valid, archive_write_add_filter_bzip2));
    const Bytes local = {'P', 'K', 3, 4};
    const auto second = std::search(valid.begin() + 4, valid.end(), local.begin(), local.end());
    Bytes padded(valid.begin(), second);
    padded.resize(padded.size() + 65536, 0);
    padded.insert(padded.end(), second, valid.end());
    write(t, "padded_nested_gzip",
          kelvad_test::compressedWith(kelvad_test::compressedWith(padded, archive_write_add_filter_gzip),
                                      archive_write_add_filter_gzip));
    // Sizes only in the data and no central directory: the reader decompresses
    // the entries it skips to find their ends.
    auto streamed = kelvad_fuzz::seedEntries();
    for (auto& e : streamed) e.sizeUnknown = e.deflate;
    Bytes cut = zipOf(streamed);
    const Bytes central = {'P', 'K', 1, 2};
    cut.erase(std::search(cut.begin(), cut.end(), central.begin(), central.end()), cut.end());
    write(t, "streamed_without_central_directory", cut);

    // As Python's zipfile writes: a name beyond ASCII flagged as UTF-8 ahead
    // of the manifest; and to a pipe, bzip2 entries whose sizes follow their
    // data, then gzipped as a whole.
    std::vector<kelvad_test::RawEntry> named = {
        kelvad_test::rawEntry("\xC3\x84nderungen.txt", Bytes{'n', 'e', 'u'}, kelvad_test::ZipDeflated)};
    std::vector<kelvad_test::RawEntry> piped;
    for (const auto& e : kelvad_fuzz::seedEntries()) {
        named.push_back(kelvad_test::rawEntry(e.name, e.bytes, kelvad_test::ZipDeflated));
        piped.push_back(kelvad_test::rawEntry(e.name, e.bytes, kelvad_test::ZipBzip2));
        piped.back().descriptor = true;
    }
    write(t, "utf8_name_ahead_of_manifest", kelvad_test::zipOfRaw(named));
    write(t, "piped_bzip2_compressed_whole_gzip",
          kelvad_test::compressedWith(kelvad_test::zipOfRaw(piped), archive_write_add_filter_gzip));
    // Central directories that the zip reader would keep whole before the
    // first entry: records beyond the bound that share one local header, the
    // same behind a zip64 end record, and a few records of long comments.
    Bytes shared = valid;
    kelvad_test::addCentralRecords(shared, kelvad_fuzz::SeedStmFile, 1100);
    write(t, "shared_central_records", shared);
    Bytes zip64 = valid;
    kelvad_test::addZip64End(zip64, kelvad_test::getLe(zip64, kelvad_test::endRecordAt(zip64) + 16, 4));
    write(t, "zip64_end_record", zip64);
    Bytes commented = valid;
    kelvad_test::addCentralRecords(commented, kelvad_fuzz::SeedStmFile, 3, 4000);
    write(t, "central_record_comments", commented);
}

// ---- dictionaries -----------------------------------------------------------

std::string escaped(const Bytes& bytes) {
    std::string out = "\"";
    char buf[8];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        out += buf;
    }
    return out + "\"";
}

void dictionaries() {
    fs::create_directories(root / "dictionaries");
    {
        // Report ids as they stand at byte 0, little-endian: for both report targets.
        std::ofstream out(root / "dictionaries" / "reports.dict", std::ios::trunc);
        out << "# Report ids, little-endian as on the wire; written by make_fuzz_corpus.\n";
        for (const NamedId& known : KnownIds) out << known.name << "=" << escaped(le16(known.id)) << "\n";
        out << "host_requester=" << escaped(le16(rq::HostRequester)) << "\n";
    }
    const char* keys[] = {"productName", "supportedRefNumbers", "version", "releaseDate", "images", "type",
                          "revision", "file", "crc32", "maxFlashSize", "files", "address", "STM", "ESP"};
    for (const char* dict : {"manifest.dict", "package.dict"}) {
        std::ofstream out(root / "dictionaries" / dict, std::ios::trunc);
        out << "# The manifest's keys and values; written by make_fuzz_corpus.\n";
        for (const char* key : keys) out << "\"\\\"" << key << "\\\"\"\n";
        for (const char* text : {kelvad_fuzz::SeedStmChip, kelvad_fuzz::SeedEspChip, kelvad_fuzz::SeedRefNumber,
                                 kelvad_fuzz::SeedStmFile, kelvad_fuzz::SeedEspBootFile, kelvad_fuzz::SeedEspAppFile})
            out << "\"\\\"" << text << "\\\"\"\n";
        if (std::string(dict) == "package.dict") {
            out << "\"" << kvd::devices::kelvad::hid::feature::FwUpdatePrivate::ManifestName << "\"\n";
            out << "local_header=\"PK\\x03\\x04\"\ncentral_header=\"PK\\x01\\x02\"\nend_of_central=\"PK\\x05\\x06\"\n";
            out << "zip64_end=\"PK\\x06\\x06\"\nzip64_locator=\"PK\\x06\\x07\"\n";
            out << "data_descriptor=\"PK\\x07\\x08\"\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output dir, fuzz/ of the source tree>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    describerSeeds();
    engineSeeds();
    manifestSeeds();
    packageSeeds();
    dictionaries();
    return 0;
}
