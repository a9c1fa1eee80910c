// kelmora-pack through its binary: what it writes is accepted by the
// device's own parsers (run on the simulated device) and by the peer tools,
// its staging on a card is what the device reads, and its errors name the
// input, exit non-zero and change nothing.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/toolbox/tar/tar_entry_name.h"
#include "lib/toolbox/update_lib/dfu_flash/dfu_flash.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "lib/toolbox/update_lib/session/update_session.h"
#include "lib/toolbox/update_lib/update_config/update_config.h"
#include "sim/device/device.h"
#include "sim/models/flash/flash_model.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/host_support.h"
#include "tests/toolbox/memory_stream.h"
#include "tools/card/card_image.h"
#include "tools/pack/firmware_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using toolbox_test::read_file;
using toolbox_test::shell_quoted;
using toolbox_test::write_file;

constexpr std::uint32_t kBase = 0x08000000u;

struct ToolRun {
    int status;
    std::string output; // standard output and error
};

ToolRun pack(const std::string &arguments) {
    // A fixed time, so that the archives' stamps and Manifest are known.
    const std::string command = "SOURCE_DATE_EPOCH=1700000000 " + std::string(KELMORA_PACK_TOOL) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for(std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string text(const QuorString *string) { return quor_string_get_cstr(string); }

// Inputs of a package: a raw firmware, the co-processor's images, a stage
// image and a resource folder.
struct Inputs {
    toolbox_test::TempDir dir;
    fs::path firmware = dir.path() / "firmware.bin", radio = dir.path() / "radio.bin",
             coproc = dir.path() / "coproc.bin", stage = dir.path() / "stage.img", resources = dir.path() / "res";
    Inputs() {
        write_file(firmware, toolbox_test::random_bytes(1, 30000));
        write_file(radio, toolbox_test::random_bytes(2, 5000));
        write_file(coproc, toolbox_test::random_bytes(3, 7000));
        write_file(stage, toolbox_test::random_bytes(4, 9000));
        fs::create_directories(resources / "fonts" / "big");
        fs::create_directories(resources / "empty");
        write_file(resources / "fonts" / "a.font", toolbox_test::random_bytes(5, 1234));
        write_file(resources / "fonts" / "big" / "b.font", toolbox_test::random_bytes(6, 70000));
        write_file(resources / "top.txt", Bytes{'h', 'i', '\n'});
    }
    std::string all_parts() const {
        return "--firmware " + shell_quoted(firmware) + " --radio " + shell_quoted(radio) + " --coproc " +
               shell_quoted(coproc) + " --stage " + shell_quoted(stage) + " --resources " + shell_quoted(resources);
    }
    fs::path out(const char *name = "pkg") const { return dir.path() / name; }
};

struct TarFile {
    std::string name;
    Bytes data;
};

std::vector<TarFile> tar_entries(const Bytes &archive) {
    toolbox_test::MemoryStream stream{archive};
    mtar_t tar = {};
    EXPECT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    std::vector<toolbox_test::TarEntry> entries;
    EXPECT_EQ(toolbox_test::read_entries(&tar, &entries), MTAR_ESUCCESS);
    mtar_close(&tar);
    std::vector<TarFile> files;
    for(const auto &entry : entries) {
        mtar_header_t header = {};
        std::snprintf(header.name, sizeof header.name, "%s", entry.name.c_str());
        header.type = entry.type;
        const char *relative = nullptr;
        EXPECT_NE(tar_entry_classify(&header, &relative), TarEntryKindRefused) << entry.name;
        files.push_back({entry.name, entry.data});
    }
    return files;
}

std::vector<std::string> manifest_lines(const std::string &manifest) {
    ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
    resource_manifest_reader_open_memory(reader, manifest.data(), manifest.size());
    std::vector<std::string> lines;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) {
        lines.push_back(std::to_string(entry->type) + " " + text(entry->name) + " " + std::to_string(entry->size));
    }
    resource_manifest_reader_free(reader);
    return lines;
}

TEST(KelmoraPack, a_built_package_passes_the_devices_checks_and_flashes_its_firmware) {
    Inputs in;
    const ToolRun built = pack("build " + shell_quoted(in.out()) + " " + in.all_parts() + " --name 'May update'");
    ASSERT_EQ(built.status, 0) << built.output;
    const Bytes json = read_file(in.out() / "update.json"), dfu = read_file(in.out() / "firmware.dfu");
    const Bytes stage = read_file(in.out() / "stage.bin"), firmware = read_file(in.firmware);
    EXPECT_EQ(read_file(in.out() / "radio.rps"), read_file(in.radio));
    EXPECT_EQ(read_file(in.out() / "coproc.rps"), read_file(in.coproc));
    EXPECT_EQ(stage, read_file(in.stage));

    std::string manifest;
    device::build();
    firmware_test::run([&] {
        UpdateManifest *loaded = updater_manifest_alloc();
        ASSERT_EQ(update_config_load_manifest(loaded, "/ext/update/pkg/update.json",
                                              reinterpret_cast<const char *>(json.data()), json.size()),
                  UpdateConfigValidationOK);
        EXPECT_EQ(update_config_check_stage(loaded, stage.data(), stage.size()), UpdateConfigValidationOK);
        EXPECT_EQ(text(loaded->updater_dfu), "/ext/update/pkg/firmware.dfu");
        EXPECT_EQ(text(loaded->updater_sil_radio_fw), "/ext/update/pkg/radio.rps");
        EXPECT_EQ(text(loaded->updater_sil_fw), "/ext/update/pkg/coproc.rps");
        EXPECT_EQ(text(loaded->updater_resources), "/ext/update/pkg/resources.tar");
        EXPECT_EQ(text(loaded->update_name), "May update");
        updater_manifest_free(loaded);

        const DfuFileSource source = dfu_file_source_from_memory(dfu.data(), static_cast<std::uint32_t>(dfu.size()));
        EXPECT_TRUE(dfu_file_validate_crc(&source, nullptr, nullptr));
        ASSERT_EQ(dfu_file_validate_headers(&source, &zqv_dfu_params), 1u);
        EXPECT_TRUE(dfu_flash_write(&source, 1, nullptr, nullptr));
        EXPECT_TRUE(dfu_flash_verify(&source, 1, nullptr, nullptr));

        const std::vector<TarFile> entries = tar_entries(read_file(in.out() / "resources.tar"));
        std::vector<std::string> names;
        for(const TarFile &entry : entries) names.push_back(entry.name);
        ASSERT_EQ(names, (std::vector<std::string>{"empty/", "fonts/", "fonts/a.font", "fonts/big/", "fonts/big/b.font",
                                                   "top.txt", "Manifest"}));
        EXPECT_EQ(entries[4].data, read_file(in.resources / "fonts" / "big" / "b.font"));
        manifest = text_of(entries.back().data);
        EXPECT_EQ(manifest_lines(manifest),
                  (std::vector<std::string>{"1 1 0", "2 1700000000 0", "3 empty 0", "3 fonts 0", "4 fonts/a.font 1234",
                                            "3 fonts/big 0", "4 fonts/big/b.font 70000", "4 top.txt 3"}));
    });
    const auto memory = flash_model::memory();
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + firmware.size()), firmware);
    if(toolbox_test::have_program("md5sum")) {
        const std::string digest = toolbox_test::run_command("md5sum " + shell_quoted(in.resources / "top.txt")).substr(0, 32);
        EXPECT_NE(manifest.find("F:" + digest + ":3:top.txt\n"), std::string::npos) << manifest;
    }
}

TEST(KelmoraPack, the_peer_tools_accept_the_dfuse_file_the_archives_and_the_manifest) {
    Inputs in;
    for(const char *compression : {"none", "gzip", "heatshrink"}) {
        const fs::path out = in.out(compression);
        const ToolRun built = pack("build " + shell_quoted(out) + " " + in.all_parts() + " --compress " + compression);
        ASSERT_EQ(built.status, 0) << built.output;
    }
    const fs::path plain = in.out("none") / "resources.tar";
    if(toolbox_test::have_program("dfu-suffix")) {
        const std::string checked = toolbox_test::run_command("dfu-suffix -c " + shell_quoted(in.out("none") / "firmware.dfu"));
        EXPECT_NE(checked.find("Vendor ID:\t0x0483"), std::string::npos) << checked;
        EXPECT_NE(checked.find("Product ID:\t0xDF11"), std::string::npos) << checked;
    } else {
        std::printf("dfu-suffix is not installed (Debian dfu-util); its check is skipped\n");
    }
    if(toolbox_test::have_program("tar")) {
        EXPECT_EQ(toolbox_test::run_command("tar -tf " + shell_quoted(plain)),
                  "empty/\nfonts/\nfonts/a.font\nfonts/big/\nfonts/big/b.font\ntop.txt\nManifest\n");
        EXPECT_EQ(toolbox_test::run_command("tar -xOf " + shell_quoted(plain) + " fonts/a.font"),
                  text_of(read_file(in.resources / "fonts" / "a.font")));
        if(toolbox_test::have_program("gzip")) {
            EXPECT_EQ(toolbox_test::run_command("gzip -dc " + shell_quoted(in.out("gzip") / "resources.tar.gz")),
                      text_of(read_file(plain)));
        }
    } else {
        std::printf("GNU tar is not installed (Debian tar); its checks are skipped\n");
    }
    if(toolbox_test::have_program("python3")) {
        toolbox_test::run_command("python3 -m json.tool " + shell_quoted(in.out("none") / "update.json"));
    } else {
        std::printf("python3 is not installed (Debian python3); the JSON check is skipped\n");
    }
    toolbox_test::run_command(std::string(KELMORA_HEATSHRINK_TOOL) + " decompress " +
                              shell_quoted(in.out("heatshrink") / "resources.tar.hs") + " " +
                              shell_quoted(in.dir.path() / "unpacked.tar"));
    EXPECT_EQ(read_file(in.dir.path() / "unpacked.tar"), read_file(plain));
}

// A firmware built by the cross compiler, as the device's linker script
// would place it: code and constants, then initialised data stored after
// them for the start-up copy, then a table in a later page.
TEST(KelmoraPack, an_elf_firmware_is_flashed_as_objcopy_lays_it_out) {
    if(std::string(KELMORA_ARM_GCC).empty() || std::string(KELMORA_ARM_OBJCOPY).empty()) {
        GTEST_SKIP() << "arm-none-eabi-gcc is not installed (Debian gcc-arm-none-eabi)";
    }
    toolbox_test::TempDir dir;
    std::ofstream(dir.path() / "app.c") << "const unsigned table[2000] __attribute__((section(\".table\"))) = {1, 2, 3};\n"
                                           "unsigned counter = 0x12345678;\n"
                                           "unsigned step(void) { return counter += table[1]; }\n"
                                           "void _start(void) { for(;;) step(); }\n";
    std::ofstream(dir.path() / "app.ld")
        << "MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 4M\n RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K }\n"
           "SECTIONS {\n .text : { *(.text*) *(.rodata*) } > FLASH\n .data : { *(.data*) } > RAM AT > FLASH\n"
           " .table 0x08010000 : { *(.table) } > FLASH\n .bss : { *(.bss*) } > RAM\n}\n";
    const std::string elf = shell_quoted(dir.path() / "app.elf");
    toolbox_test::run_command(std::string(KELMORA_ARM_GCC) + " -mcpu=cortex-m33 -mthumb -O1 -nostdlib -T " +
                              shell_quoted(dir.path() / "app.ld") + " " + shell_quoted(dir.path() / "app.c") + " -o " + elf);
    // Gaps filled as erased flash reads.
    toolbox_test::run_command(std::string(KELMORA_ARM_OBJCOPY) + " -O binary --gap-fill 0xFF " + elf + " " +
                              shell_quoted(dir.path() / "app.bin"));
    const Bytes image = read_file(dir.path() / "app.bin");
    ASSERT_GT(image.size(), 0x10000u) << "the table lies 64 KiB in";
    const ToolRun built = pack("build " + shell_quoted(dir.path() / "pkg") + " --firmware " + elf);
    ASSERT_EQ(built.status, 0) << built.output;
    const Bytes dfu = read_file(dir.path() / "pkg" / "firmware.dfu");
    device::build();
    firmware_test::run([&] {
        const DfuFileSource source = dfu_file_source_from_memory(dfu.data(), static_cast<std::uint32_t>(dfu.size()));
        ASSERT_EQ(dfu_file_validate_headers(&source, &zqv_dfu_params), 1u);
        EXPECT_TRUE(dfu_flash_write(&source, 1, nullptr, nullptr));
    });
    const auto memory = flash_model::memory();
    EXPECT_TRUE(Bytes(memory.begin(), memory.begin() + image.size()) == image);
    EXPECT_EQ(flash_model::counts().page_erases, 2u) << "the pages between the two elements are not touched";

    std::ofstream(dir.path() / "ram.ld") << "SECTIONS { .text 0x20000000 : { *(.text*) } }\n";
    toolbox_test::run_command(std::string(KELMORA_ARM_GCC) + " -mcpu=cortex-m33 -mthumb -nostdlib -T " +
                              shell_quoted(dir.path() / "ram.ld") + " " + shell_quoted(dir.path() / "app.c") + " -o " +
                              shell_quoted(dir.path() / "ram.elf"));
    const ToolRun refused = pack("build " + shell_quoted(dir.path() / "pkg2") + " --firmware " +
                                 shell_quoted(dir.path() / "ram.elf"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("ram.elf: the ELF segment at 0x20000000"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(dir.path() / "pkg2"));
}

TEST(KelmoraPack, put_stages_the_package_with_the_pointer_and_session_files_the_device_reads) {
    Inputs in;
    ASSERT_EQ(pack("build " + shell_quoted(in.out()) + " " + in.all_parts()).status, 0);
    const fs::path image = in.dir.path() / "card.img";
    toolbox_test::run_command(std::string(KELMORA_CARD_TOOL) + " create " + shell_quoted(image) + " --size 300M");
    const ToolRun only = pack("put " + shell_quoted(image) + " " + shell_quoted(in.out()) + " --only firmware,resources");
    ASSERT_EQ(only.status, 0) << only.output;

    std::string pointer, session_text;
    Bytes staged_dfu;
    bool had_session_after_plain_put = true;
    {
        card_image::Card card(image.string(), false);
        auto read_card = [](const std::string &path) {
            const card_image::DevPath dev = card_image::parse_dev(path);
            FIL f;
            card_image::check(f_open(&f, dev.fat.c_str(), FA_READ), path);
            std::string bytes(f_size(&f), '\0');
            UINT got = 0;
            card_image::check(f_read(&f, bytes.data(), UINT(bytes.size()), &got), path);
            f_close(&f);
            return bytes;
        };
        pointer = read_card("/ext/.sys_update.txt");
        session_text = read_card("/ext/.update_session.json");
        const std::string dfu = read_card("/ext/update/pkg/firmware.dfu");
        staged_dfu.assign(dfu.begin(), dfu.end());
    }
    EXPECT_EQ(staged_dfu, read_file(in.out() / "firmware.dfu"));
    ASSERT_EQ(pack("put " + shell_quoted(image) + " " + shell_quoted(in.out()) + " --as /ext/other/pkg").status, 0);
    {
        card_image::Card card(image.string(), false);
        had_session_after_plain_put =
            card_image::dev_kind(card_image::parse_dev("/ext/.update_session.json")) != card_image::Kind::Missing;
        EXPECT_EQ(card_image::dev_kind(card_image::parse_dev("/ext/other/pkg/update.json")), card_image::Kind::File);
    }
    EXPECT_FALSE(had_session_after_plain_put) << "a put without --only enables every part";

    device::build();
    firmware_test::run([&] {
        QuorString *path = quor_string_alloc();
        ASSERT_TRUE(update_config_parse_pointer(reinterpret_cast<const std::uint8_t *>(pointer.data()), pointer.size(), path));
        EXPECT_EQ(text(path), "/ext/update/pkg/update.json");
        quor_string_free(path);
        UpdaterSessionConfig session;
        QuorString *write_back = quor_string_alloc();
        EXPECT_FALSE(update_session_parse(session_text.data(), session_text.size(), &session, write_back));
        EXPECT_TRUE(session.do_update_u5_firmware);
        EXPECT_FALSE(session.do_update_917_firmware);
        EXPECT_FALSE(session.do_update_917_radio_stack);
        EXPECT_TRUE(session.do_update_resources);
        quor_string_free(write_back);
    });
}

struct ErrorCase {
    const char *name;
    std::string arguments; // {in}: the inputs' folder, {card}: a card image
    int status;
    std::string message;
};

void PrintTo(const ErrorCase &c, std::ostream *out) { *out << c.name; }

class KelmoraPackErrors : public testing::TestWithParam<ErrorCase> {};

std::string expand(std::string text, const fs::path &in, const fs::path &card) {
    for(const auto &[key, value] : {std::pair<std::string, std::string>{"{in}", in.string()}, {"{card}", card.string()}}) {
        for(std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_P(KelmoraPackErrors, an_error_names_the_input_and_the_reason_and_changes_nothing) {
    const ErrorCase &c = GetParam();
    Inputs in;
    fs::create_directories(in.out("full"));
    write_file(in.out("full") / "x", Bytes{1});
    fs::create_directories(in.dir.path() / "bad_res");
    write_file(in.dir.path() / "bad_res" / "Manifest", Bytes{1});
    fs::create_directories(in.dir.path() / "colon_res");
    write_file(in.dir.path() / "colon_res" / "a:b", Bytes{1});
    ASSERT_EQ(pack("build " + shell_quoted(in.out("good")) + " --firmware " + shell_quoted(in.firmware)).status, 0);
    const fs::path card = in.dir.path() / "card.img";
    const bool uses_card = c.arguments.find("{card}") != std::string::npos;
    if(uses_card) toolbox_test::run_command(std::string(KELMORA_CARD_TOOL) + " create " + shell_quoted(card) + " --size 300M");
    const auto card_written = uses_card ? fs::last_write_time(card) : fs::file_time_type{};

    const ToolRun result = pack(expand(c.arguments, in.dir.path(), card));
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(expand(c.message, in.dir.path(), card)), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(in.out())) << "no package folder left behind";
    for(const auto &entry : fs::directory_iterator(in.dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".kelmora-pack"), std::string::npos) << "no staging left";
    }
    if(uses_card) {
        EXPECT_EQ(fs::last_write_time(card), card_written) << "the card image is not written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelmoraPackErrors,
    testing::Values(
        ErrorCase{"no_firmware", "build {in}/pkg", 2, "--firmware is required"},
        ErrorCase{"missing_firmware", "build {in}/pkg --firmware {in}/nothing.bin", 1,
                  "{in}/nothing.bin: the firmware is not a file"},
        ErrorCase{"address_not_a_page", "build {in}/pkg --firmware {in}/firmware.bin --address 0x08000100", 1,
                  "the address 0x08000100 does not start an 8 KiB flash page"},
        ErrorCase{"address_in_ram", "build {in}/pkg --firmware {in}/firmware.bin --address 0x20000000", 1,
                  "{in}/firmware.bin: the firmware at 0x20000000 of 30000 bytes does not lie inside the flash"},
        ErrorCase{"firmware_past_the_end", "build {in}/pkg --firmware {in}/firmware.bin --address 0x083FE000", 1,
                  "does not lie inside the flash"},
        ErrorCase{"address_not_a_number", "build {in}/pkg --firmware {in}/firmware.bin --address 8k", 2,
                  "--address: 8k is not a number"},
        ErrorCase{"target_256", "build {in}/pkg --firmware {in}/firmware.bin --target 256", 2,
                  "--target: 256 is not a number from 0 to 255"},
        ErrorCase{"unknown_compression", "build {in}/pkg --firmware {in}/firmware.bin --compress lz4", 2,
                  "--compress: lz4 is not none, gzip or heatshrink"},
        ErrorCase{"resources_with_their_own_manifest", "build {in}/pkg --firmware {in}/firmware.bin --resources {in}/bad_res",
                  1, "resources: {in}/bad_res/Manifest: the archive's Manifest is written by kelmora-pack"},
        ErrorCase{"resource_name_with_a_colon", "build {in}/pkg --firmware {in}/firmware.bin --resources {in}/colon_res", 1,
                  "{in}/colon_res/a:b: the device refuses names with ':'"},
        ErrorCase{"empty_stage", "build {in}/pkg --firmware {in}/firmware.bin --stage /dev/null", 1,
                  "/dev/null: the stage image is not a file"},
        ErrorCase{"out_not_empty", "build {in}/full --firmware {in}/firmware.bin", 1,
                  "{in}/full: already exists and is not an empty folder"},
        ErrorCase{"unknown_option", "build {in}/pkg --firmware {in}/firmware.bin --colour red", 2, "unexpected --colour"},
        ErrorCase{"put_without_a_card", "put {in}/none.img {in}/good", 1, "{in}/none.img"},
        ErrorCase{"put_without_a_manifest", "put {card} {in}/full", 1, "{in}/full/update.json: no manifest there"},
        ErrorCase{"put_only_an_absent_part", "put {card} {in}/good --only radio", 1, "--only: the package has no radio"},
        ErrorCase{"put_only_an_unknown_part", "put {card} {in}/good --only firmware,wifi", 1,
                  "--only: unknown part \"wifi\""},
        ErrorCase{"put_as_bkp", "put {card} {in}/good --as /bkp/pkg", 1, "--as /bkp/pkg: give a folder below /ext"},
        ErrorCase{"put_as_climbing", "put {card} {in}/good --as /ext/a/../../bkp", 1, "without '..'"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST(KelmoraPack, every_command_has_its_help) {
    for(const auto &[arguments, usage] : {std::pair<std::string, std::string>{"--help", "usage: kelmora-pack COMMAND"},
                                          {"build --help", "usage: kelmora-pack build OUTDIR"},
                                          {"put --help", "usage: kelmora-pack put IMAGE OUTDIR"}}) {
        const ToolRun help = pack(arguments);
        EXPECT_EQ(help.status, 0) << arguments;
        EXPECT_EQ(help.output.find(usage), 0u) << help.output;
    }
    EXPECT_EQ(pack("").status, 2);
    EXPECT_EQ(pack("unpack x").status, 2);
}

} // namespace
