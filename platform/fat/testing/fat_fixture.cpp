#include "fat/testing/fat_fixture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fat_testing {

const Format kFormats[4] = {
    {"fat12", FM_FAT, 2048, FS_FAT12},
    {"fat16", FM_FAT, 40960, FS_FAT16},
    {"fat32", FM_FAT32, 140000, FS_FAT32},
    {"exfat", FM_EXFAT, 16384, FS_EXFAT},
};

namespace {
constexpr LBA_t kSecondVolume = 4096;
constexpr LBA_t kCylinder = 63 * 16;
} // namespace

Card::Card(const Format &format) : disk(format.sectors + kSecondVolume + 2 * kCylinder), link(disk) {
    BYTE work[4096];
    const LBA_t sizes[4] = {format.sectors + kCylinder, kSecondVolume, 0, 0};
    EXPECT_EQ(f_fdisk(0, sizes, work), FR_OK);
    EXPECT_EQ(f_mkfs("0:", format.opt, 0, work, sizeof(work)), FR_OK);
    EXPECT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs.fs_type, format.fs_type);
}

Card::~Card() { f_mount(nullptr, "0:", 0); }

FRESULT Card::remount() { return f_mount(&fs, "0:", 1); }

namespace {
LBA_t mbr_field(const fat_host::MemoryDisk &disk, UINT at) {
    const BYTE *p = const_cast<fat_host::MemoryDisk &>(disk).bytes().data() + 446 + at;
    return LBA_t(p[0] | p[1] << 8 | p[2] << 16 | DWORD(p[3]) << 24);
}
} // namespace

LBA_t Card::base() const { return mbr_field(disk, 8); }

LBA_t Card::size() const { return mbr_field(disk, 12); }

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for(char &c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return data;
}

::testing::AssertionResult same_data(const std::string &got, const std::string &want) {
    if(got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while(at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes" << (got.rfind("error ", 0) == 0 ? " (" + got + ")" : "")
                                         << ", want " << want.size() << ", first difference at " << at;
}

FRESULT write_file(const char *path, const std::string &data, BYTE mode) {
    FIL f;
    FRESULT res = f_open(&f, path, mode);
    if(res != FR_OK) return res;
    UINT written = 0;
    res = f_write(&f, data.data(), UINT(data.size()), &written);
    FRESULT closed = f_close(&f);
    if(res == FR_OK && written != data.size()) return FR_DENIED;
    return res != FR_OK ? res : closed;
}

std::string read_file(const char *path) {
    FIL f;
    FRESULT res = f_open(&f, path, FA_READ);
    if(res != FR_OK) return "error " + std::to_string(res);
    std::string data(size_t(f_size(&f)), 0);
    UINT got = 0;
    res = f_read(&f, data.data(), UINT(data.size()), &got);
    f_close(&f);
    if(res != FR_OK) return "error " + std::to_string(res);
    data.resize(got);
    return data;
}

std::vector<std::string> list_dir(const char *path) {
    std::vector<std::string> names;
    DIR dir;
    if(f_opendir(&dir, path) != FR_OK) return {"error"};
    FILINFO info;
    while(f_readdir(&dir, &info) == FR_OK && info.fname[0]) names.push_back(info.fname);
    f_closedir(&dir);
    return names;
}

namespace {

// Scratch folders go when the process ends: volumes saved for the peer
// tools are tens of MiB each.
std::vector<std::string> *made_scratch_dirs = nullptr;

void remove_scratch_dirs() {
    std::error_code error;
    for(const std::string &dir : *made_scratch_dirs) std::filesystem::remove_all(dir, error);
}

std::vector<std::string> &scratch_dirs() {
    if(made_scratch_dirs == nullptr) {
        made_scratch_dirs = new std::vector<std::string>();
        std::atexit(remove_scratch_dirs);
    }
    return *made_scratch_dirs;
}

} // namespace

std::string scratch_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern_path = std::string(base && *base ? base : "/tmp") + "/fat_test_XXXXXX";
    std::vector<char> buffer(pattern_path.begin(), pattern_path.end());
    buffer.push_back(0);
    if(!mkdtemp(buffer.data())) return "/tmp";
    scratch_dirs().push_back(buffer.data());
    return buffer.data();
}

std::string save_volume(Card &card, const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(card.disk.bytes().data()) + size_t(card.base()) * 512,
              std::streamsize(card.size()) * 512);
    return path;
}

int run(const std::string &command, std::string *output) {
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
    int status = pclose(pipe);
    if(output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char *name) { return run(std::string("command -v ") + name + " >/dev/null") == 0; }

bool only_lost_clusters(const std::string &report, std::string *worse) {
    static const char *const kHarmless[] = {
        "fsck.fat ", "exfatprogs version", "Leaving filesystem unchanged", " files, ", "Auto-correcting",
        "Free cluster summary wrong", "Reclaimed ", "File size is ", "Truncating file to", "FATs differ but appear to be intact",
    };
    std::istringstream lines(report);
    std::string line;
    while(std::getline(lines, line)) {
        if(line.find_first_not_of(" \t") == std::string::npos || line[0] == '/') continue;
        bool known = false;
        for(const char *harmless : kHarmless) known = known || line.find(harmless) != std::string::npos;
        if(!known) {
            *worse = line;
            return false;
        }
    }
    return true;
}

} // namespace fat_testing
