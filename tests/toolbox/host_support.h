// Host-side helpers of the toolbox tests: temporary folders, peer programs
// (GNU tar, gzip, node), files, and the entries of a tar archive as our
// reader and as GNU tar see them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tar/microtar.h"

namespace toolbox_test {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// True when `program` is found on PATH.
bool have_program(const std::string &program);
// Runs `command` through the shell; its standard output. A command that
// fails throws, with its exit status and the command in the message.
std::string run_command(const std::string &command);
std::string shell_quoted(const std::filesystem::path &path);

std::vector<uint8_t> read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
// The gzip form of `plain` (deflate level 9, no name or time), made by zlib.
std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t> &plain);
// The same bytes for the same seed on every run.
std::vector<uint8_t> random_bytes(uint32_t seed, size_t size);

struct TarEntry {
    std::string name; // the prefix joined to the name, as tar -t prints it
    unsigned type = 0;
    uint64_t size = 0;
    std::string linkname;
    std::vector<uint8_t> data;
    bool operator==(const TarEntry &) const = default;
};

// One ustar header record, with a correct checksum unless told otherwise.
// Fields are copied as given, so a test can leave out terminators.
struct TarHeader {
    std::string name = "file.txt";
    std::string size = "00000000012";
    char type = '0';
    std::string magic = std::string("ustar\0" "00", 8);
    std::string prefix;
    int checksum_delta = 0;
    bool signed_checksum = false;

    TarHeader &with_name(std::string text) { name = std::move(text); return *this; }
    TarHeader &with_size(std::string text) { size = std::move(text); return *this; }
    TarHeader &with_type(char value) { type = value; return *this; }
    TarHeader &with_magic(std::string text) { magic = std::move(text); return *this; }
    TarHeader &with_prefix(std::string text) { prefix = std::move(text); return *this; }
    TarHeader &with_checksum_delta(int delta) { checksum_delta = delta; return *this; }
    TarHeader &with_signed_checksum() { signed_checksum = true; return *this; }

    std::vector<uint8_t> record() const;
    // The record with the size of `data`, then the data padded to whole records.
    std::vector<uint8_t> entry(const std::string &data) const;
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> zeros(size_t size);
// The two zero records that end an archive.
inline const std::vector<uint8_t> kTarEnd(2 * MTAR_RECORD_SIZE, 0);

// Walks an initialised reader with mtar_foreach, reading each entry's data
// in pieces of at most `piece` bytes. The walk's result.
int read_entries(mtar_t *tar, std::vector<TarEntry> *entries, unsigned piece = 700);

// A folder tree with the cases that matter to a ustar reader: empty and
// record-sized files, a symbolic link, an empty folder, a name that fills
// its field and a path that needs the prefix field.
void make_sample_tree(const std::filesystem::path &root);
// GNU tar's ustar archive of everything in `root`, in name order, with
// fixed owners and times.
void gnu_tar_create(const std::filesystem::path &root, const std::filesystem::path &archive);
// What GNU tar says an archive holds: names from tar -t, then types, sizes,
// link targets and bytes from what tar -x writes.
std::vector<TarEntry> gnu_tar_entries(const std::filesystem::path &archive);

} // namespace toolbox_test
