#include <stdlib.h>

#include "lib/toolbox/crc32/crc32.h"
#include "quor/core/check/check.h"

namespace {

constexpr size_t kPiece = 512;

} // namespace

extern "C" uint32_t crc32_calc_file(File *file, FileCrcProgressCb progress_cb, void *context) {
    quor_check(storage_file_is_open(file));
    quor_check(storage_file_seek(file, 0, true));
    const uint64_t size = storage_file_size(file);
    auto *buffer = static_cast<uint8_t *>(malloc(kPiece));
    uint32_t crc = 0;
    for(uint64_t done = 0; done < size;) {
        const size_t want = size - done < kPiece ? static_cast<size_t>(size - done) : kPiece;
        const size_t got = storage_file_read(file, buffer, want);
        if(got == 0) break;
        crc = crc32_calc_buffer(crc, buffer, got);
        done += got;
        if(progress_cb != nullptr && done % kPiece == 0) progress_cb(static_cast<uint8_t>(done * 100 / size), context);
    }
    free(buffer);
    return crc;
}
