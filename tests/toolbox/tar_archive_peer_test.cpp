// GNU tar's ustar archives, plain, through gzip -9n and through our
// heatshrink encoder, unpacked onto the simulated card by the archive
// reader: the card must then hold exactly what tar -x writes, file by file,
// names and bytes (read back through the storage API), symbolic links
// aside, which the reader skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/card_files.h"
#include "tests/toolbox/host_support.h"
#include "tools/heatshrink/heatshrink_encoder.h"

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

namespace {

// Resource-like files with the sizes that matter to a ustar reader, names
// the card takes (a name that fills its 100-byte field, spaces, UTF-8), an
// empty folder and a symbolic link.
void make_resource_tree(const fs::path &root) {
    using toolbox_test::random_bytes;
    using toolbox_test::write_file;
    fs::create_directories(root / "apps_assets" / "shared" / "fonts");
    fs::create_directories(root / "apps_assets" / "shared" / "empty folder");
    fs::create_directories(root / "apps_data");
    write_file(root / "Manifest", {'V', ':', '1', '\n'});
    write_file(root / "apps_assets" / "shared" / "fonts" / "small.font", random_bytes(1, 511));
    write_file(root / "apps_assets" / "shared" / "fonts" / "record.font", random_bytes(2, 512));
    write_file(root / "apps_assets" / "shared" / "fonts" / "large.font", random_bytes(3, 513));
    write_file(root / "apps_assets" / "shared" / "noise.image", random_bytes(4, 70000));
    write_file(root / "apps_data" / "empty.json", {});
    std::string text;
    for(int line = 0; line < 3000; line++) text += "frame " + std::to_string(line % 61) + " of the animation\n";
    write_file(root / "apps_assets" / "shared" / "caf\xC3\xA9 intro.anim",
               std::vector<uint8_t>(text.begin(), text.end()));
    // "./" and this name make 100 bytes: the name field holds it unterminated.
    write_file(root / (std::string(94, 'n') + ".bin"), random_bytes(5, 10));
    fs::create_symlink("Manifest", root / "link");
}

// What tar -x writes, as card_tree lists it; links left out.
Tree gnu_tar_extract(const fs::path &archive) {
    toolbox_test::TempDir out;
    toolbox_test::run_command("tar -xf " + toolbox_test::shell_quoted(archive) + " -C " +
                              toolbox_test::shell_quoted(out.path()));
    Tree tree;
    for(const auto &entry : fs::recursive_directory_iterator(out.path())) {
        const std::string relative = fs::relative(entry.path(), out.path()).string();
        if(entry.is_symlink()) continue;
        if(entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            const std::vector<uint8_t> bytes = toolbox_test::read_file(entry.path());
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

enum class Form { Plain, Gzip, Heatshrink };

struct Archive {
    std::vector<uint8_t> file; // as it lies on the card
    Tree expected;
};

Archive make_archive(Form form) {
    toolbox_test::TempDir temp;
    make_resource_tree(temp.path() / "tree");
    const fs::path tar = temp.path() / "resources.tar";
    toolbox_test::gnu_tar_create(temp.path() / "tree", tar);
    Archive archive;
    archive.expected = gnu_tar_extract(tar);
    if(form == Form::Gzip) {
        toolbox_test::run_command("gzip -9n " + toolbox_test::shell_quoted(tar));
        archive.file = toolbox_test::read_file(temp.path() / "resources.tar.gz");
    } else if(form == Form::Heatshrink) {
        archive.file = heatshrink_tool::compress_file(toolbox_test::read_file(tar), {13, 6});
    } else {
        archive.file = toolbox_test::read_file(tar);
    }
    return archive;
}

class TarArchivePeer : public testing::TestWithParam<Form> {
  protected:
    void SetUp() override {
        if(!toolbox_test::have_program("tar")) GTEST_SKIP() << "GNU tar is not installed (Debian package tar)";
        if(GetParam() == Form::Gzip && !toolbox_test::have_program("gzip")) {
            GTEST_SKIP() << "gzip is not installed (Debian package gzip)";
        }
    }
};

TEST_P(TarArchivePeer, unpacks_onto_the_card_exactly_what_gnu_tar_extracts) {
    const Archive archive = make_archive(GetParam());
    ASSERT_GT(archive.expected.size(), 10u);
    const TarOpenMode own_mode = GetParam() == Form::Plain  ? TarOpenModeRead
                                 : GetParam() == Form::Gzip ? TarOpenModeReadGzip
                                                            : TarOpenModeReadHeatshrink;
    storage_testing::card_make_layout();
    storage_testing::run_with_storage([&](Storage *storage, storage_testing::PowerService &) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/update"));
        ASSERT_EQ(storage_testing::write_all(storage, "/ext/update/resources.tar",
                                             std::string(archive.file.begin(), archive.file.end())),
                  FSE_OK);
        for(TarOpenMode mode : {own_mode, TarOpenModeReadAuto}) {
            SCOPED_TRACE(char(mode));
            const std::string destination = std::string("/ext/res_") + char(mode);
            TarArchive *reader = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(reader, "/ext/update/resources.tar", mode));
            EXPECT_TRUE(tar_archive_unpack_to(reader, destination.c_str(), nullptr));
            tar_archive_free(reader);
            EXPECT_EQ(toolbox_test::card_tree(storage, destination), archive.expected);
        }
        EXPECT_NE(firmware_test::log_output().find("not extracting unsupported type \"./link\""), std::string::npos);
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, TarArchivePeer, testing::Values(Form::Plain, Form::Gzip, Form::Heatshrink),
                         [](const auto &info) {
                             return std::string(info.param == Form::Plain  ? "Plain"
                                                : info.param == Form::Gzip ? "Gzip"
                                                                           : "Heatshrink");
                         });

} // namespace
