#include "tests/toolbox/host_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace toolbox_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelmora-toolbox-XXXXXX").string();
    if(mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bool have_program(const std::string &program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_command(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[4096];
    size_t count;
    while((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    const int status = pclose(pipe);
    if(status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed (status " + std::to_string(status) + "): " +
                                 command);
    }
    return output;
}

std::string shell_quoted(const fs::path &path) {
    std::string text = "'";
    for(char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::vector<uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if(!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if(!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t> &plain) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(plain.size())));
    stream.next_in = const_cast<uint8_t *>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::vector<uint8_t> random_bytes(uint32_t seed, size_t size) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for(auto &byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::vector<uint8_t> TarHeader::record() const {
    std::vector<uint8_t> bytes(MTAR_RECORD_SIZE, 0);
    auto put = [&](size_t offset, const std::string &text) {
        std::memcpy(bytes.data() + offset, text.data(), text.size());
    };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, size);
    put(136, "00000000000");
    bytes[156] = static_cast<uint8_t>(type);
    put(257, magic);
    put(345, prefix);
    std::memset(bytes.data() + 148, ' ', 8);
    long sum = 0;
    for(uint8_t byte : bytes) sum += signed_checksum ? static_cast<signed char>(byte) : byte;
    char text[16];
    std::snprintf(text, sizeof text, "%06lo", static_cast<unsigned long>(sum + checksum_delta) & 0777777);
    put(148, std::string(text, 6) + std::string("\0 ", 2));
    return bytes;
}

std::vector<uint8_t> TarHeader::entry(const std::string &data) const {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(data.size()));
    TarHeader sized = *this;
    sized.size = octal;
    std::vector<uint8_t> bytes = sized.record();
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize((bytes.size() + MTAR_RECORD_SIZE - 1) / MTAR_RECORD_SIZE * MTAR_RECORD_SIZE, 0);
    return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for(const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<uint8_t> zeros(size_t size) {
    return std::vector<uint8_t>(size, 0);
}

namespace {

std::string joined_name(const mtar_header_t *header) {
    if(header->prefix[0] == '\0') return header->name;
    return std::string(header->prefix) + "/" + header->name;
}

struct Walk {
    std::vector<TarEntry> *entries;
    std::vector<uint8_t> piece;
};

int collect_entry(mtar_t *tar, const mtar_header_t *header, void *param) {
    auto *walk = static_cast<Walk *>(param);
    TarEntry entry;
    entry.name = joined_name(header);
    entry.type = header->type;
    entry.size = header->size;
    entry.linkname = header->linkname;
    for(;;) {
        const int count =
            mtar_read_data(tar, walk->piece.data(), static_cast<unsigned>(walk->piece.size()));
        if(count < 0) return count;
        if(count == 0) break;
        entry.data.insert(entry.data.end(), walk->piece.begin(), walk->piece.begin() + count);
    }
    if(!mtar_eof_data(tar)) return MTAR_EFAILURE;
    walk->entries->push_back(std::move(entry));
    return 0;
}

} // namespace

int read_entries(mtar_t *tar, std::vector<TarEntry> *entries, unsigned piece) {
    Walk walk{entries, std::vector<uint8_t>(piece)};
    return mtar_foreach(tar, collect_entry, &walk);
}

void make_sample_tree(const fs::path &root) {
    fs::create_directories(root / "dir" / "sub");
    fs::create_directories(root / "empty_dir");
    write_file(root / "empty.txt", {});
    write_file(root / "record_less_one.bin", random_bytes(1, 511));
    write_file(root / "record.bin", random_bytes(2, 512));
    write_file(root / "record_more_one.bin", random_bytes(3, 513));
    // Text repeats, so the compressed forms have back-references to follow.
    std::string text;
    for(int line = 0; line < 4000; line++) text += "line " + std::to_string(line % 97) + " of the note\n";
    write_file(root / "dir" / "sub" / "note.txt", std::vector<uint8_t>(text.begin(), text.end()));
    write_file(root / "dir" / "noise.bin", random_bytes(4, 70000));
    fs::create_symlink("record.bin", root / "link");
    // 100 bytes: the name field holds it without a terminator.
    write_file(root / (std::string(94, 'n') + ".txt"), random_bytes(5, 10));
    const fs::path deep = root / "deep" / std::string(60, 'x') / std::string(60, 'y');
    fs::create_directories(deep);
    write_file(deep / "leaf.txt", random_bytes(6, 1000));
}

void gnu_tar_create(const fs::path &root, const fs::path &archive) {
    run_command("tar --format=ustar --sort=name --owner=0 --group=0 --numeric-owner "
                "--mtime=@0 -cf " +
                shell_quoted(archive) + " -C " + shell_quoted(root) + " .");
}

std::vector<TarEntry> gnu_tar_entries(const fs::path &archive) {
    TempDir out;
    std::istringstream names(run_command("tar -tf " + shell_quoted(archive)));
    run_command("tar -xf " + shell_quoted(archive) + " -C " + shell_quoted(out.path()));
    std::vector<TarEntry> entries;
    for(std::string name; std::getline(names, name);) {
        TarEntry entry;
        entry.name = name;
        const fs::path path = out.path() / name;
        const fs::file_status status = fs::symlink_status(path);
        if(fs::is_symlink(status)) {
            entry.type = MTAR_TSYM;
            entry.linkname = fs::read_symlink(path).string();
        } else if(fs::is_directory(status)) {
            entry.type = MTAR_TDIR;
        } else {
            entry.type = MTAR_TREG;
            entry.data = read_file(path);
            entry.size = entry.data.size();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace toolbox_test
