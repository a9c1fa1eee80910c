/*
 * Keeps a simulated device as a sparse card image plus a state folder, and runs the simulator on
 * them as a child process. Between boots the host reads and changes the card through the FAT code,
 * opening the image anew for each operation, while flash and one-time data are handled as plain
 * files. Whole-card copies, partition digests and file system checks work on raw bytes and skip
 * holes, which keeps repeated snapshots of a large card cheap.
 */
#include "tests/update/testing/update_device.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fat/card_layout.h"
#include "fat/testing/fat_fixture.h"
#include "tools/card/card_image.h"

namespace fs = std::filesystem;

namespace update_device {
namespace {

constexpr std::uint64_t kCardBytes = 300ull << 20;
constexpr std::size_t kFlashBytes = 4u << 20;
constexpr std::size_t kOtpBytes = 512;
constexpr std::uint16_t kOtpMagic = 0x3713;

// Reads until end of file, because a pipe has no size to ask for beforehand.
std::string read_text(std::FILE *file) {
    std::string text;
    std::array<char, 4096> chunk;
    for(std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) text.append(chunk.data(), got);
    return text;
}

// A file that cannot be opened gives an empty result, which flash() and provision_board() use to
// notice missing state.
Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    if(!out) throw std::runtime_error("cannot write " + path.string());
}

// [offset, offset + length) of `from` into `to` (offset 0 there), holes kept.
void copy_sparse(const fs::path &from, off_t offset, off_t length, const fs::path &to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if(in < 0 || out < 0) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
    std::vector<char> buffer(1 << 20);
    for(off_t at = offset; at < offset + length;) {
        // A negative result also covers the case of no data after `at`; the rest is then a hole,
        // which ftruncate below supplies.
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if(data < 0 || data >= offset + length) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // The data run may go on past the range, for example into the next partition, so it is
        // clipped.
        if(hole > offset + length) hole = offset + length;
        // pread may return less than asked, so the loop advances by what it got. Writing at `piece
        // - offset` leaves the skipped parts unwritten, and so holes.
        for(off_t piece = data; piece < hole;) {
            const ssize_t got = ::pread(in, buffer.data(), std::size_t(std::min<off_t>(hole - piece, off_t(buffer.size()))), piece);
            if(got <= 0 || ::pwrite(out, buffer.data(), std::size_t(got), piece - offset) != got) {
                throw std::runtime_error("copy of " + from.string() + " failed");
            }
            piece += got;
        }
        at = hole;
    }
    // Gives the copy its full length when the range ends in a hole; otherwise it would stop at the
    // last data.
    if(::ftruncate(out, length) != 0) throw std::runtime_error("cannot size " + to.string());
    ::close(in);
    ::close(out);
}

// Start and size in bytes of a partition of the card's table.
std::pair<off_t, off_t> partition(const fs::path &card, int number) {
    std::ifstream in(card, std::ios::binary);
    std::array<std::uint8_t, 512> mbr{};
    in.read(reinterpret_cast<char *>(mbr.data()), mbr.size());
    // Reads a little-endian 32-bit sector number and turns it into bytes: 00 08 00 00 is sector
    // 2048, or byte 1048576. The cast keeps the top byte's shift out of signed arithmetic.
    auto field = [&](std::size_t at) {
        return off_t(mbr[at] | mbr[at + 1] << 8 | mbr[at + 2] << 16 | std::uint32_t(mbr[at + 3]) << 24) * 512;
    };
    // The MBR table starts at byte 446 with 16-byte entries, and `number` counts from 1, so
    // partition 2 is at 462. The first sector is at +8 and the sector count at +12.
    const std::size_t entry = 446 + 16 * std::size_t(number - 1);
    return {field(entry + 8), field(entry + 12)};
}

// Visits a folder before its contents, but not the starting folder itself. The caller must hold
// the card open throughout.
void walk(const card_image::DevPath &folder, const std::function<void(const card_image::DevPath &, const FILINFO &)> &visit) {
    for(const auto &[name, info] : card_image::dev_list(folder)) {
        const card_image::DevPath child = folder.child(name);
        visit(child, info);
        if((info.fattrib & AM_DIR) != 0) walk(child, visit);
    }
}

} // namespace

Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

fs::path scratch(const std::string &name) {
    return fs::path(testing::TempDir()) / ("update_" + name + "_" + std::to_string(getpid()));
}

// Anything already at `folder` is deleted. The image must exist at full size before it is opened
// and laid out; resizing an empty file leaves it sparse where the file system allows.
Device::Device(fs::path folder) : folder_(std::move(folder)) {
    fs::remove_all(folder_);
    fs::create_directories(state());
    std::ofstream(card()).close();
    fs::resize_file(card(), kCardBytes);
    card_image::Card card(this->card().string(), true);
    std::array<BYTE, 4096> work;
    card_image::check(fat_card_layout_make(work.data(), UINT(work.size()), "Kelmora SD", nullptr), "card layout");
}

Device::~Device() { fs::remove_all(folder_); }

void Device::put(const std::string &path, const Bytes &data) const {
    card_image::Card card(this->card().string(), true);
    const card_image::DevPath dev = card_image::parse_dev(path);
    // The parent folders have to exist before the file can be written.
    card_image::make_folders(dev.parent());
    card_image::write_file(dev, std::string(data.begin(), data.end()));
}

void Device::remove(const std::string &path) const {
    card_image::Card card(this->card().string(), true);
    card_image::remove_tree(card_image::parse_dev(path));
}

std::optional<Bytes> Device::get(const std::string &path) const {
    card_image::Card card(this->card().string(), false);
    const card_image::DevPath dev = card_image::parse_dev(path);
    // Folders and missing paths both give no value, unlike an empty file, which gives empty bytes.
    if(card_image::dev_kind(dev) != card_image::Kind::File) return std::nullopt;
    FIL file;
    card_image::check(f_open(&file, dev.fat.c_str(), FA_READ), path);
    Bytes data(std::size_t(f_size(&file)));
    UINT got = 0;
    // The result is checked after f_close, so a failed read does not leave the file open.
    const FRESULT read = f_read(&file, data.data(), UINT(data.size()), &got);
    f_close(&file);
    card_image::check(read, path);
    data.resize(got);
    return data;
}

// Paths are collected first and the card is closed at the end of the inner block, because get()
// opens the same image again for each file.
std::map<std::string, Bytes> Device::files(const std::string &folder) const {
    std::vector<std::string> paths;
    {
        card_image::Card card(this->card().string(), false);
        walk(card_image::parse_dev(folder), [&](const card_image::DevPath &path, const FILINFO &info) {
            if((info.fattrib & AM_DIR) == 0) paths.push_back(path.shown);
        });
    }
    std::map<std::string, Bytes> found;
    for(const std::string &path : paths) found[path] = get(path).value_or(Bytes{});
    return found;
}

std::set<std::string> Device::folders(const std::string &folder) const {
    card_image::Card card(this->card().string(), false);
    std::set<std::string> found;
    walk(card_image::parse_dev(folder), [&](const card_image::DevPath &path, const FILINFO &info) {
        if((info.fattrib & AM_DIR) != 0) found.insert(path.shown);
    });
    return found;
}

Bytes Device::flash() const {
    Bytes memory = read_file(state() / "flash.bin");
    // Erased flash reads as 0xFF, so a device without saved flash looks blank.
    if(memory.empty()) memory.assign(kFlashBytes, 0xFF);
    return memory;
}

void Device::provision_board(std::uint8_t hw_target) const {
    // A short first run makes the flash model save its information block.
    const fs::path info = state() / "flash_info.bin";
    // The boot's status is not looked at; the size check below catches a run that saved nothing.
    if(!fs::exists(info)) boot("--max-time 1");
    Bytes block = read_file(info);
    if(block.size() < kOtpBytes) throw std::runtime_error("no flash_info in " + state().string());
    // The magic goes in low byte first, 0x13 then 0x37. Together with the target at byte 8 and
    // seven zeros, this rewrites the first 16 bytes and keeps the rest of the file.
    const std::uint8_t header[8] = {kOtpMagic & 0xFF, kOtpMagic >> 8, 1, 1, 0, 0, 0, 0};
    std::memcpy(block.data(), header, sizeof header);
    block[8] = hw_target;
    std::memset(block.data() + 9, 0, 7);
    write_file(info, block);
}

Bytes Device::coprocessor_image(const char *which) const {
    return read_file(state() / (std::string("coproc-") + which + ".bin"));
}

// Hashes the non-zero blocks together with their offsets, so the same data moved to another block
// changes the result. Digests are comparable between states of one card layout.
std::string Device::partition_digest(int number) const {
    const auto [start, size] = partition(card(), number);
    const int in = ::open(card().c_str(), O_RDONLY);
    std::vector<char> block(4096);
    std::uint64_t digest = 1469598103934665603ull;
    for(off_t at = start; at < start + size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if(data < 0 || data >= start + size) break;
        // Rounds down to a 4096-byte grid counted from the partition's start, so block edges do
        // not depend on where the host file system reports data. With start 1048576 and data at
        // 1053184, the distance 4608 leaves 512 over, and the block starts at 1052672.
        const off_t aligned = data - (data - start) % off_t(block.size());
        const ssize_t got = ::pread(in, block.data(), block.size(), aligned);
        if(got <= 0) break;
        // Blocks of zeros count as holes, so a hole and written zeros agree.
        if(std::any_of(block.begin(), block.begin() + got, [](char c) { return c != 0; })) {
            for(std::size_t i = 0; i < sizeof(off_t); i++) digest = (digest ^ std::uint8_t(aligned >> (8 * i))) * 1099511628211ull;
            for(ssize_t i = 0; i < got; i++) digest = (digest ^ std::uint8_t(block[std::size_t(i)])) * 1099511628211ull;
        }
        at = aligned + got;
    }
    ::close(in);
    return std::to_string(digest);
}

std::optional<std::string> Device::fsck(int number) const {
    if(!fat_testing::have_tool("fsck.exfat")) return std::nullopt;
    const auto [start, size] = partition(card(), number);
    const fs::path volume = folder_ / "volume.img";
    // The checker expects a volume at offset 0, so the partition is copied to a file of its own,
    // which also keeps the card out of its reach.
    copy_sparse(card(), start, size, volume);
    std::string report, worse;
    const int status = fat_testing::run("fsck.exfat -n " + volume.string(), &report);
    fs::remove(volume);
    // Lost clusters alone count as a pass, since a power cut may leave them; `worse` receives what
    // goes beyond them.
    if(status == 0 || fat_testing::only_lost_clusters(report, &worse)) return std::string();
    return "exit " + std::to_string(status) + ": " + worse + "\n" + report;
}

// popen captures one stream, so stdout becomes the log and stderr goes through a file. The shell
// truncates that file on each run, so lines from an earlier boot do not show up.
Boot Device::boot(const std::string &options) const {
    const fs::path errors = folder_ / "stderr.txt";
    const std::string command = std::string(KELMORA_SIM_BINARY) + " --color never --card " + card().string() +
                                " --state " + state().string() + " " + options + " 2>" + errors.string();
    Boot boot;
    std::FILE *pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot run " + command);
    // Drain the pipe before pclose, which waits for the child; a child still writing could
    // otherwise block or lose output.
    boot.log = read_text(pipe);
    const int status = pclose(pipe);
    // A run killed by a signal gives -1, which matches none of the named statuses.
    boot.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if(std::FILE *file = std::fopen(errors.c_str(), "r")) {
        boot.errors = read_text(file);
        std::fclose(file);
    }
    return boot;
}

// Clears the target first, so no file from an older snapshot remains in it.
void Device::save(const fs::path &to) const {
    fs::remove_all(to);
    fs::create_directories(to);
    copy_sparse(card(), 0, off_t(fs::file_size(card())), to / "card.img");
    fs::copy(state(), to / "state", fs::copy_options::recursive);
}

// The card is truncated and rewritten, and the state folder is deleted before copying, so files
// that a later boot created do not survive. The snapshot itself is only read and can be restored
// again.
void Device::restore(const fs::path &from) const {
    copy_sparse(from / "card.img", 0, off_t(fs::file_size(from / "card.img")), card());
    fs::remove_all(state());
    fs::copy(from / "state", state(), fs::copy_options::recursive);
}

} // namespace update_device
