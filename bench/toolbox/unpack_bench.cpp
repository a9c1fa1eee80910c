// Cost of unpacking a resource archive onto the simulated card: 600 files,
// 8 MiB in all, in 30 folders, as a plain ustar archive and compressed by
// gzip and heatshrink, each unpacked by the tar archive reader through the
// storage service, the FAT module, the disk glue and the card driver; next
// to writing the same files straight through the storage API (parent folder,
// open, one write, close per file), measured in the same run. The card is the
// storage tests' (sim/models/sdmmc behind the real driver). Prints per
// workload the payload bytes and the virtual time it took; under callgrind
// each workload is one profile dump (see unpack.sh).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/callgrind.h"

#include "applications/services/storage/storage.h"
#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "sim/machine/machine.h"
#include "tests/toolbox/host_support.h"
#include "tools/heatshrink/heatshrink_encoder.h"

namespace {

constexpr int kFiles = 600;
constexpr int kFolders = 30;
constexpr size_t kPayload = 8u << 20;
constexpr uint64_t kCardBytes = 400ull << 20;

struct ResourceFile {
    std::string name;
    std::string data;
};

// Sizes from a few hundred bytes to about 40 KiB that add up to kPayload;
// resource-like bytes: text that repeats with small changes, and noise.
std::vector<ResourceFile> make_files() {
    std::vector<ResourceFile> files;
    uint32_t state = 2024;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    size_t left = kPayload;
    for(int index = 0; index < kFiles; index++) {
        const size_t size = index == kFiles - 1 ? left : std::min(left, size_t(300 + next() % 27600));
        left -= size;
        std::string data;
        while(data.size() < size) {
            if(next() % 4 == 0) {
                for(int byte = 0; byte < 64; byte++) data.push_back(char(next()));
            } else {
                data += "frame " + std::to_string(next() % 500) + " of asset_" + std::to_string(index) + "\n";
            }
        }
        data.resize(size);
        files.push_back({"apps_assets/set_" + std::to_string(index % kFolders) + "/asset_" + std::to_string(index) +
                             ".bin",
                         std::move(data)});
    }
    return files;
}

std::vector<uint8_t> make_archive(const std::vector<ResourceFile> &files) {
    std::vector<uint8_t> archive;
    for(const ResourceFile &file : files) {
        const std::vector<uint8_t> entry = toolbox_test::TarHeader().with_name(file.name).entry(file.data);
        archive.insert(archive.end(), entry.begin(), entry.end());
    }
    archive.insert(archive.end(), toolbox_test::kTarEnd.begin(), toolbox_test::kTarEnd.end());
    return archive;
}

struct Result {
    std::string name;
    machine::Nanoseconds time;
};
std::vector<Result> results;

template <typename Work> void measure(const std::string &name, Work work) {
    const machine::Nanoseconds start = machine::now();
    CALLGRIND_ZERO_STATS;
    work();
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    results.push_back({name, machine::now() - start});
}

bool unpack(Storage *storage, const char *path, TarOpenMode mode, const char *destination) {
    TarArchive *archive = tar_archive_alloc(storage);
    const bool ok = tar_archive_open(archive, path, mode) && tar_archive_unpack_to(archive, destination, nullptr);
    tar_archive_free(archive);
    return ok;
}

bool same_files(Storage *storage, const std::string &root, const std::vector<ResourceFile> &files) {
    for(const ResourceFile &file : files) {
        if(storage_testing::read_all(storage, (root + "/" + file.name).c_str()) != file.data) return false;
    }
    return true;
}

} // namespace

int main() {
    const std::vector<ResourceFile> files = make_files();
    const std::vector<uint8_t> plain = make_archive(files);
    const std::vector<uint8_t> gzipped = toolbox_test::gzip_bytes(plain);
    const std::vector<uint8_t> shrunk = heatshrink_tool::compress_file(plain, {13, 6});

    storage_testing::card_create(kCardBytes);
    storage_testing::card_make_layout();
    bool ok = true;
    storage_testing::run_with_storage([&](Storage *storage, storage_testing::PowerService &) {
        using storage_testing::write_all;
        ok = storage_simply_mkdir(storage, "/ext/update") &&
             write_all(storage, "/ext/update/res.tar", std::string(plain.begin(), plain.end())) == FSE_OK &&
             write_all(storage, "/ext/update/res.tgz", std::string(gzipped.begin(), gzipped.end())) == FSE_OK &&
             write_all(storage, "/ext/update/res.ths", std::string(shrunk.begin(), shrunk.end())) == FSE_OK;

        CALLGRIND_START_INSTRUMENTATION;
        measure("direct_write", [&] {
            for(const ResourceFile &file : files) {
                const std::string path = "/ext/direct/" + file.name;
                ok = ok && storage_simply_mkpath(storage, path.substr(0, path.rfind('/')).c_str()) &&
                     write_all(storage, path.c_str(), file.data) == FSE_OK;
            }
        });
        measure("unpack_plain",
                [&] { ok = ok && unpack(storage, "/ext/update/res.tar", TarOpenModeRead, "/ext/plain"); });
        measure("unpack_gzip",
                [&] { ok = ok && unpack(storage, "/ext/update/res.tgz", TarOpenModeReadGzip, "/ext/gzip"); });
        measure("unpack_heatshrink",
                [&] { ok = ok && unpack(storage, "/ext/update/res.ths", TarOpenModeReadHeatshrink, "/ext/hs"); });
        CALLGRIND_STOP_INSTRUMENTATION;
        for(const char *root : {"/ext/direct", "/ext/plain", "/ext/gzip", "/ext/hs"}) {
            ok = ok && same_files(storage, root, files);
        }
    });
    if(!ok) {
        std::printf("a workload failed\n");
        return 1;
    }

    std::printf("workload direct_write %zu -\n", kPayload);
    for(const Result &r : results) {
        if(r.name != "direct_write") std::printf("workload %s %zu direct_write\n", r.name.c_str(), kPayload);
    }
    std::printf("%d files, %zu payload bytes; archives on the card: plain %zu, gzip %zu, heatshrink %zu bytes\n",
                kFiles, kPayload, plain.size(), gzipped.size(), shrunk.size());
    std::printf("virtual time (simulated card and device):\n");
    const double base = double(results.front().time) / machine::kMillisecond;
    for(const Result &r : results) {
        const double ms = double(r.time) / machine::kMillisecond;
        std::printf("  %-26s %10.1f ms  %5.2fx direct_write\n", r.name.c_str(), ms, ms / base);
    }
    return 0;
}
