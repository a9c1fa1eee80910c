// Cost of the storage API on the simulated card: 8 MiB written and read back
// as 1000 files in one folder and as one file, through the storage service,
// the volume driver, the FAT module, the disk glue and the card driver, next
// to a raw block copy of the same 8 MiB through the card driver alone,
// measured in the same run. Prints, per workload, the card blocks read and
// written and the virtual time it took; run.sh turns them into blocks per
// payload block and the time against what the raw copy's per-block times
// (the card's modelled transfer time) give for those blocks. Under callgrind
// each workload is one profile dump.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/callgrind.h"
#include "bench/card_blocks/card_blocks.h"

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_srv.h"
#include "applications/services/storage/testing/storage_fixture.h"
#include "fat/card_layout.h"
#include "fat/host/host_disk.h"
#include "hal/sdmmc/sdmmc.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"
#include "sim/machine/machine.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"

namespace {

constexpr size_t kPayload = 8 << 20;
constexpr int kFiles = 1000;
constexpr uint64_t kCardBytes = 600ull << 20;
constexpr uint32_t kRawPiece = 128; // blocks per raw transfer (64 KiB)

struct Result {
    std::string name;
    uint64_t read, written;
    machine::Nanoseconds time;
};
std::vector<Result> results;

template <typename Work> void measure(const std::string &name, Work work) {
    card_blocks::reset();
    const machine::Nanoseconds start = machine::now();
    CALLGRIND_ZERO_STATS;
    work();
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    const card_blocks::Counts moved = card_blocks::counts();
    results.push_back({name, moved.read, moved.written, machine::now() - start});
}

bool write_file(Storage *storage, const std::string &path, const char *data, size_t size) {
    File *file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data, size) == size;
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

bool read_file(Storage *storage, const std::string &path, char *data, size_t size) {
    File *file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING) &&
              storage_file_read(file, data, size) == size;
    storage_file_free(file);
    return ok;
}

} // namespace

int main() {
    // The card as `kelmora-card create` makes it.
    const std::filesystem::path image = std::filesystem::temp_directory_path() /
                                        ("storage_bench_" + std::to_string(getpid()) + ".img");
    std::string error;
    if(!sdmmc_model::CardImage::create(image, kCardBytes, &error)) {
        std::printf("no card image: %s\n", error.c_str());
        return 1;
    }
    LBA_t raw_at;
    {
        fat_host::ImageDisk disk(image.string(), true);
        fat_host::DriveLink link(disk);
        FATFS volumes[2] = {};
        f_mount(&volumes[0], "0:", 0);
        f_mount(&volumes[1], "1:", 0);
        std::vector<BYTE> work(64 * 1024);
        if(fat_card_layout_make(work.data(), UINT(work.size()), "Kelmora SD", nullptr) != FR_OK) {
            std::printf("layout failed\n");
            return 1;
        }
        f_mount(nullptr, "0:", 0);
        f_mount(nullptr, "1:", 0);
        // The raw copy goes to the far end of "/bkp", where nothing is stored.
        BYTE mbr[512];
        disk.read(mbr, 0, 1);
        const LBA_t start = LBA_t(mbr[454] | mbr[455] << 8 | mbr[456] << 16 | DWORD(mbr[457]) << 24);
        const LBA_t size = LBA_t(mbr[458] | mbr[459] << 8 | mbr[460] << 16 | DWORD(mbr[461]) << 24);
        raw_at = start + size - kPayload / 512 - 64;
    }

    std::vector<char> payload(kPayload), back(kPayload);
    for(size_t i = 0; i < kPayload; i++) payload[i] = char(i * 2654435761u >> 13);
    bool ok = true;
    firmware_test::Options options;
    options.virtual_time_budget_ms = 0;
    firmware_test::run(
        [&] {
            std::string open_error;
            sdmmc_model::insert_card(sdmmc_model::CardImage::open(image, &open_error));
            quor_hal_sdmmc_init(false);
            ok = quor_hal_sdmmc_init_card() == QuorHalSdErrorNone;
            CALLGRIND_START_INSTRUMENTATION;
            // The same blocks straight through the card driver, before the
            // service owns the card: what moving them costs the card itself.
            measure("raw_write", [&] {
                const uint8_t *data = reinterpret_cast<const uint8_t *>(payload.data());
                for(uint32_t at = 0; ok && at < kPayload / 512; at += kRawPiece) {
                    ok = quor_hal_sdmmc_write_blocks(data + at * 512, raw_at + at, kRawPiece, 10000) == QuorHalSdErrorNone;
                }
            });
            measure("raw_read", [&] {
                uint8_t *data = reinterpret_cast<uint8_t *>(back.data());
                for(uint32_t at = 0; ok && at < kPayload / 512; at += kRawPiece) {
                    ok = quor_hal_sdmmc_read_blocks(data + at * 512, raw_at + at, kRawPiece, 10000) == QuorHalSdErrorNone;
                }
            });
            ok = ok && back == payload;
            // The storage service follows the power service's shutdown event.
            storage_testing::PowerService power;
            QuorThread *service = quor_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            quor_thread_set_appid(service, "storage");
            quor_thread_start(service);
            Storage *storage = static_cast<Storage *>(quor_record_open("storage"));

            measure("files_1000", [&] {
                const size_t each = kPayload / kFiles;
                ok = ok && storage_common_mkdir(storage, "/ext/many") == FSE_OK;
                for(int i = 0; ok && i < kFiles; i++) {
                    ok = write_file(storage, "/ext/many/f" + std::to_string(i) + ".bin", payload.data() + i * each, each);
                }
                for(int i = 0; ok && i < kFiles; i++) {
                    ok = read_file(storage, "/ext/many/f" + std::to_string(i) + ".bin", back.data() + i * each, each);
                }
            });
            measure("file_8mib", [&] {
                ok = ok && write_file(storage, "/ext/one.bin", payload.data(), kPayload) &&
                     read_file(storage, "/ext/one.bin", back.data(), kPayload);
            });
            ok = ok && back == payload;
            CALLGRIND_STOP_INSTRUMENTATION;
        },
        options);
    std::filesystem::remove(image);
    if(!ok) {
        std::printf("a workload failed\n");
        return 1;
    }

    std::printf("bytes %zu\n", kPayload * 2);
    for(const Result &r : results) {
        std::printf("workload %s %llu %llu %.3f\n", r.name.c_str(), (unsigned long long)r.read,
                    (unsigned long long)r.written, double(r.time) / machine::kMillisecond);
    }
    return 0;
}
