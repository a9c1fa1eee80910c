// The tar archive reader on the simulated card: opening in each mode and by
// detection, unpacking, the filter and the name converter, and archives
// made to break out of their destination or to stall the unpack. Archives
// are built here record by record (GNU tar's own are in tests/toolbox/).
#include "lib/toolbox/tar/tar_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/compress/compress.h"
#include "quor/core/log/log.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/card_files.h"
#include "tests/toolbox/host_support.h"
#include "tools/heatshrink/heatshrink_encoder.h"

using namespace storage_testing;
using toolbox_test::concat;
using toolbox_test::kTarEnd;
using toolbox_test::TarHeader;
using Tree = std::map<std::string, std::string>;

namespace {

std::vector<uint8_t> file_entry(const std::string &name, const std::string &data) {
    return TarHeader().with_name(name).entry(data);
}

std::vector<uint8_t> folder_entry(const std::string &name) {
    return TarHeader().with_name(name).with_type('5').entry("");
}

std::string text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void with_card(const std::function<void(Storage *)> &body) {
    card_make_layout();
    run_with_storage([&](Storage *storage, PowerService &) {
        quor_log_set_level(QuorLogLevelDebug);
        body(storage);
    });
}

// Opens the archive file in `mode` and unpacks it to `destination`.
bool unpack(Storage *storage, const char *path, TarOpenMode mode, const char *destination,
            TarArchiveNameConverter converter = nullptr) {
    TarArchive *archive = tar_archive_alloc(storage);
    const bool ok = tar_archive_open(archive, path, mode) && tar_archive_unpack_to(archive, destination, converter);
    tar_archive_free(archive);
    return ok;
}

bool logged(const std::string &text) {
    return firmware_test::log_output().find(text) != std::string::npos;
}

// A small tree in every form the reader opens.
const std::vector<uint8_t> kPlain = concat({
    folder_entry("fonts/"),
    file_entry("fonts/a.font", std::string(3000, 'a')),
    file_entry("images/deep/b.image", std::string(20000, 'b') + "end"),
    file_entry("empty", ""),
    kTarEnd,
});
const Tree kPlainTree = {{"empty", ""},
                         {"fonts/", ""},
                         {"fonts/a.font", std::string(3000, 'a')},
                         {"images/", ""},
                         {"images/deep/", ""},
                         {"images/deep/b.image", std::string(20000, 'b') + "end"}};

TEST(TarArchive, every_form_unpacks_in_its_own_mode_and_by_detection) {
    with_card([](Storage *storage) {
        struct Case {
            const char *what;
            std::vector<uint8_t> file;
            TarOpenMode mode;
            const char *detected;
        };
        const std::vector<Case> cases = {
            {"plain", kPlain, TarOpenModeRead, "Tarball detected"},
            {"gzip", toolbox_test::gzip_bytes(kPlain), TarOpenModeReadGzip, "Gzip detected"},
            {"heatshrink", heatshrink_tool::compress_file(kPlain, {11, 4}), TarOpenModeReadHeatshrink,
             "Heatshrink detected"},
        };
        int round = 0;
        for(const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(write_all(storage, "/ext/a.tar", text(c.file)), FSE_OK);
            for(TarOpenMode mode : {c.mode, TarOpenModeReadAuto}) {
                const std::string destination = "/ext/out" + std::to_string(round++);
                EXPECT_TRUE(unpack(storage, "/ext/a.tar", mode, destination.c_str()));
                EXPECT_EQ(toolbox_test::card_tree(storage, destination), kPlainTree);
            }
            EXPECT_TRUE(logged(c.detected));
            EXPECT_TRUE(logged("Restoring '/ext/out"));
            EXPECT_TRUE(logged("Extracting 20003 bytes to 'images/deep/b.image'"));
        }
    });
}

TEST(TarArchive, files_that_are_not_what_the_mode_says_fail_to_open_or_to_unpack) {
    with_card([](Storage *storage) {
        std::vector<uint8_t> not_heatshrink = heatshrink_tool::compress_file(kPlain, {11, 4});
        not_heatshrink[3] = 'X';
        ASSERT_EQ(write_all(storage, "/ext/bad.hs", text(not_heatshrink)), FSE_OK);
        EXPECT_FALSE(unpack(storage, "/ext/bad.hs", TarOpenModeReadHeatshrink, "/ext/out"));
        EXPECT_TRUE(logged("Not a heatshrink file: /ext/bad.hs"));
        EXPECT_FALSE(unpack(storage, "/ext/bad.hs", TarOpenModeReadAuto, "/ext/out"));
        EXPECT_TRUE(logged("File format cannot be recognized, assuming TAR"));
        EXPECT_TRUE(logged("Unpacking stopped: bad checksum"));

        // Data that is corrupt or ends early is an error, never a shorter archive.
        std::vector<uint8_t> corrupt = toolbox_test::gzip_bytes(kPlain);
        for(size_t i = 40; i < 60; i++) corrupt[i] ^= 0x55;
        ASSERT_EQ(write_all(storage, "/ext/corrupt.tgz", text(corrupt)), FSE_OK);
        EXPECT_FALSE(unpack(storage, "/ext/corrupt.tgz", TarOpenModeReadGzip, "/ext/out"));
        EXPECT_TRUE(logged("gz_read: inflate returned"));
        const std::vector<uint8_t> packed = toolbox_test::gzip_bytes(kPlain);
        ASSERT_EQ(write_all(storage, "/ext/cut.tgz", text(packed).substr(0, packed.size() - 12)), FSE_OK);
        EXPECT_FALSE(unpack(storage, "/ext/cut.tgz", TarOpenModeReadGzip, "/ext/out"));
        EXPECT_TRUE(logged("gz_read: gzip stream ends early"));
        const std::vector<uint8_t> shrunk = heatshrink_tool::compress_file(kPlain, {11, 4});
        ASSERT_EQ(write_all(storage, "/ext/cut.hs", text(shrunk).substr(0, shrunk.size() / 2)), FSE_OK);
        EXPECT_FALSE(unpack(storage, "/ext/cut.hs", TarOpenModeReadHeatshrink, "/ext/out"));

        EXPECT_FALSE(unpack(storage, "/ext/none.tar", TarOpenModeRead, "/ext/out"));
        EXPECT_FALSE(unpack(storage, "/ext/none.tar", TarOpenModeReadAuto, "/ext/out"));
        EXPECT_TRUE(logged("Cannot open file: /ext/none.tar"));

        // Writing is refused before the file is touched.
        ASSERT_EQ(write_all(storage, "/ext/keep.tar", text(kPlain)), FSE_OK);
        TarArchive *archive = tar_archive_alloc(storage);
        EXPECT_FALSE(tar_archive_open(archive, "/ext/keep.tar", TarOpenModeWrite));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/keep.tar", TarOpenMode('x')));
        EXPECT_FALSE(tar_archive_get_read_progress(archive, nullptr, nullptr));
        tar_archive_free(archive);
        EXPECT_EQ(read_all(storage, "/ext/keep.tar"), text(kPlain));
    });
}

// ---- What the caller sees of each entry ----

struct Seen {
    TarArchive *archive;
    bool extract;
    std::vector<std::pair<std::string, bool>> entries;
    std::vector<uint64_t> positions;
    uint64_t total = 0;
};

bool note_entry(const char *name, bool is_directory, void *context) {
    auto *seen = static_cast<Seen *>(context);
    seen->entries.emplace_back(name, is_directory);
    uint64_t position = 0;
    EXPECT_TRUE(tar_archive_get_read_progress(seen->archive, &position, &seen->total));
    seen->positions.push_back(position);
    return seen->extract;
}

void upper_case(QuorString *name) {
    std::string text = quor_string_get_cstr(name);
    for(char &c : text) c = char(toupper(static_cast<unsigned char>(c)));
    quor_string_set_str(name, ("X_" + text).c_str());
}

TEST(TarArchive, the_filter_sees_every_entry_and_the_converter_renames_files) {
    with_card([](Storage *storage) {
        const std::vector<uint8_t> packed = toolbox_test::gzip_bytes(kPlain);
        ASSERT_EQ(write_all(storage, "/ext/a.tgz", text(packed)), FSE_OK);
        for(bool extract : {false, true}) {
            SCOPED_TRACE(extract);
            TarArchive *archive = tar_archive_alloc(storage);
            Seen seen{archive, extract, {}, {}};
            tar_archive_set_file_callback(archive, note_entry, &seen);
            ASSERT_TRUE(tar_archive_open(archive, "/ext/a.tgz", TarOpenModeReadGzip));
            EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/out", extract ? upper_case : nullptr));
            tar_archive_free(archive);
            EXPECT_EQ(seen.entries, (std::vector<std::pair<std::string, bool>>{
                                        {"fonts/", true}, {"fonts/a.font", false},
                                        {"images/deep/b.image", false}, {"empty", false}}));
            // Positions in the compressed file on the card, which rise.
            EXPECT_EQ(seen.total, packed.size());
            EXPECT_TRUE(std::is_sorted(seen.positions.begin(), seen.positions.end()));
            EXPECT_LE(seen.positions.back(), seen.total);
        }
        EXPECT_TRUE(logged("filter: skipping entry \"fonts/a.font\""));
        // Folders keep their names; files are renamed below the destination.
        EXPECT_EQ(toolbox_test::card_tree(storage, "/ext/out"),
                  (Tree{{"X_EMPTY", ""},
                        {"fonts/", ""},
                        {"X_FONTS/", ""},
                        {"X_FONTS/A.FONT", std::string(3000, 'a')},
                        {"X_IMAGES/", ""},
                        {"X_IMAGES/DEEP/", ""},
                        {"X_IMAGES/DEEP/B.IMAGE", std::string(20000, 'b') + "end"}}));
    });
}

// ---- Hostile and unusual archives ----

TEST(TarArchive, unsafe_names_bad_headers_and_cut_data_end_the_unpack_without_writing_outside) {
    with_card([](Storage *storage) {
        const std::vector<uint8_t> first = file_entry("first.txt", "1");
        struct Case {
            const char *what;
            std::vector<uint8_t> archive;
            bool ok;
            std::string log;
            Tree tree; // of the destination afterwards
        };
        const Tree only_first = {{"first.txt", "1"}};
        // The second entry's header, then 512 of its 3000 bytes.
        std::vector<uint8_t> cut = concat({first, file_entry("cut.bin", std::string(3000, 'c'))});
        cut.resize(2048);
        const std::vector<Case> cases = {
            {"absolute name", concat({first, file_entry("/ext/abs.txt", "x"), kTarEnd}), false,
             "Refusing entry \"/ext/abs.txt\"", only_first},
            {"parent element", concat({first, file_entry("a/../../up.txt", "x"), kTarEnd}), false,
             "Refusing entry \"a/../../up.txt\"", only_first},
            {"parent folder", concat({first, folder_entry("../up/"), kTarEnd}), false, "Refusing entry \"../up/\"",
             only_first},
            {"backslash", concat({first, file_entry("a\\..\\..\\up", "x"), kTarEnd}), false, "Refusing entry",
             only_first},
            {"drive", concat({first, file_entry("0:/up.txt", "x"), kTarEnd}), false, "Refusing entry \"0:/up.txt\"",
             only_first},
            {"empty name", concat({first, file_entry("", "x"), kTarEnd}), false, "Refusing entry \"\"", only_first},
            {"prefix field", concat({first, TarHeader().with_name("leaf").with_prefix("a/b").entry("x"), kTarEnd}),
             false, "Refusing entry \"a/b/leaf\"", only_first},
            {"bad checksum", concat({first, TarHeader().with_checksum_delta(1).entry("x"), kTarEnd}), false,
             "Unpacking stopped: bad checksum", only_first},
            {"no end records", first, false, "Unpacking stopped: could not read", only_first},
            {"data cut short", cut, false, "Failed to extract '/ext/out", {{"first.txt", "1"}, {"cut.bin", ""}}},
            {"size past the end", concat({first, TarHeader().with_name("huge").with_size("77777777777").record(),
                                          kTarEnd}),
             false, "Failed to extract", {{"first.txt", "1"}, {"huge", ""}}},
            {"links and devices are skipped",
             concat({TarHeader().with_name("link").with_type('2').entry(""),
                     TarHeader().with_name("../hard").with_type('1').entry(""),
                     TarHeader().with_name("dev").with_type('3').entry(""), first, kTarEnd}),
             true, "not extracting unsupported type \"link\"", only_first},
            {"the destination itself, and a leading ./",
             concat({folder_entry("/"), folder_entry("./"), file_entry("./x/y.txt", "y"), kTarEnd}), true, "",
             {{"x/", ""}, {"x/y.txt", "y"}}},
            {"parents that do not exist", concat({file_entry("p/q/r.txt", "r"), kTarEnd}), true, "",
             {{"p/", ""}, {"p/q/", ""}, {"p/q/r.txt", "r"}}},
            {"a parent that cannot be made", concat({first, file_entry("bad*dir/f.txt", "x"), kTarEnd}), false,
             "Failed to create parent path '/ext/out", only_first},
        };
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/pkg"));
        int round = 0;
        for(const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string destination = "/ext/out" + std::to_string(round++);
            ASSERT_EQ(write_all(storage, "/ext/pkg/a.tar", text(c.archive)), FSE_OK);
            const size_t log_before = firmware_test::log_output().size();
            EXPECT_EQ(unpack(storage, "/ext/pkg/a.tar", TarOpenModeRead, destination.c_str()), c.ok);
            const std::string log = firmware_test::log_output().substr(log_before);
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            if(c.ok) {
                EXPECT_EQ(log.find("[E]"), std::string::npos) << log;
            }
            EXPECT_EQ(toolbox_test::card_tree(storage, destination), c.tree);
            // Outside the destinations only the archive and its folder.
            for(const auto &[path, data] : toolbox_test::card_tree(storage, "/ext")) {
                EXPECT_TRUE(path.rfind("out", 0) == 0 || path == "pkg/" || path == "pkg/a.tar") << path;
            }
        }
    });
}

TEST(TarArchive, an_entry_that_names_the_archive_being_read_is_refused) {
    with_card([](Storage *storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/pkg"));
        for(const char *name : {"pkg/a.tar", "PKG//./A.Tar", "./pkg/a.tar", "pkg/a.tar.", "pkg./a.tar. . "}) {
            SCOPED_TRACE(name);
            const std::vector<uint8_t> archive = concat({file_entry(name, "overwritten"), kTarEnd});
            ASSERT_EQ(write_all(storage, "/ext/pkg/a.tar", text(archive)), FSE_OK);
            EXPECT_FALSE(unpack(storage, "/ext/pkg/a.tar", TarOpenModeRead, "/ext"));
            EXPECT_TRUE(logged("it names the archive being read"));
            EXPECT_EQ(read_all(storage, "/ext/pkg/a.tar"), text(archive));
        }
    });
}

TEST(TarArchive, a_file_another_handle_holds_is_retried_then_given_up_without_waiting_for_it) {
    with_card([](Storage *storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
        ASSERT_EQ(write_all(storage, "/ext/out/busy.txt", "in use"), FSE_OK);
        ASSERT_EQ(write_all(storage, "/ext/a.tar", text(concat({file_entry("busy.txt", "new"), kTarEnd}))), FSE_OK);
        File *holder = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(holder, "/ext/out/busy.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        const uint64_t start = firmware_test::virtual_ms();
        EXPECT_FALSE(unpack(storage, "/ext/a.tar", TarOpenModeRead, "/ext/out"));
        EXPECT_GE(firmware_test::virtual_ms() - start, 9u * 25u);
        EXPECT_TRUE(logged("Failed to open '/ext/out/busy.txt', retries: 9"));
        EXPECT_TRUE(logged("Failed to open '/ext/out/busy.txt', retries: 0"));
        EXPECT_FALSE(logged("retries: 10"));
        storage_file_free(holder);
        EXPECT_EQ(read_all(storage, "/ext/out/busy.txt"), "in use");
    });
}

TEST(TarArchive, a_file_that_does_not_fit_on_the_volume_fails_the_unpack) {
    with_card([](Storage *storage) {
        const std::string big(200000, 'z');
        ASSERT_EQ(write_all(storage, "/ext/a.tar", text(concat({file_entry("big.bin", big), kTarEnd}))), FSE_OK);
        toolbox_test::card_reserve(storage, "/ext/filler", toolbox_test::card_free_space(storage) - 100000);
        EXPECT_FALSE(unpack(storage, "/ext/a.tar", TarOpenModeRead, "/ext/out"));
        EXPECT_TRUE(logged("Failed to extract '/ext/out/big.bin'"));
        const std::string partial = read_all(storage, "/ext/out/big.bin");
        EXPECT_LT(partial.size(), big.size()) << "what was written stays";
    });
}

TEST(TarArchive, freeing_an_open_archive_closes_its_file) {
    with_card([](Storage *storage) {
        ASSERT_EQ(write_all(storage, "/ext/a.tar", text(kPlain)), FSE_OK);
        TarArchive *archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/a.tar", TarOpenModeRead));
        EXPECT_EQ(storage_common_remove(storage, "/ext/a.tar"), FSE_ALREADY_OPEN);
        uint64_t position = 1, total = 0;
        EXPECT_TRUE(tar_archive_get_read_progress(archive, &position, &total));
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(total, kPlain.size());
        tar_archive_free(archive);
        EXPECT_EQ(storage_common_remove(storage, "/ext/a.tar"), FSE_OK);
    });
}

TEST(TarArchive, unpacking_an_archive_that_is_not_open_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(with_card([](Storage *storage) {
                              tar_archive_unpack_to(tar_archive_alloc(storage), "/ext", nullptr);
                          }),
                          "quor_check failed");
}

} // namespace
