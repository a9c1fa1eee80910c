#include "lib/toolbox/update_lib/dfu_file/dfu_file.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "lib/toolbox/crc32/crc32.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "DfuFile"

namespace {

constexpr uint32_t kCrcChunk = 512;
constexpr uint32_t kCrcResidue = 0xFFFFFFFFu;
constexpr uint8_t kVersion = 1;

// The records are filled by copying the file's bytes into them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's numbers are little-endian");
static_assert(sizeof(DfuPrefix) == 11 && sizeof(TargetPrefix) == 274 && sizeof(ImageElementHeader) == 8 &&
              sizeof(DfuSuffix) == 16);
static_assert(offsetof(TargetPrefix, dwNbElements) == 270 && offsetof(DfuSuffix, bLength) == 11);

constexpr uint32_t kPrefixSize = sizeof(DfuPrefix);
constexpr uint32_t kSuffixSize = sizeof(DfuSuffix);

template <typename Record> bool read_at(const DfuFileSource *source, uint32_t offset, Record *record) {
    return source->read(source, offset, record, sizeof *record);
}

void report(const DfuUpdateTask *task, uint8_t progress) {
    if(task->progress_cb != nullptr) task->progress_cb(progress, task->context);
}

// Why an element cannot be written, or null when it can. An element may end
// exactly at the end of the flash; the order of the range checks keeps the
// sums from overflowing.
const char *element_fault(const DfuFlashGeometry &geometry, const ImageElementHeader &header) {
    if(header.dwElementAddress % geometry.page_size != 0) return "not page aligned";
    if(header.dwElementAddress < geometry.base || header.dwElementAddress > geometry.end ||
       header.dwElementSize > geometry.end - header.dwElementAddress) {
        return "outside the flash";
    }
    return nullptr;
}

void log_element(const ImageElementHeader &header, const char *fault) {
    QUOR_LOG_W(TAG, "Element at 0x%08lX, size %lu: %s", static_cast<unsigned long>(header.dwElementAddress),
               static_cast<unsigned long>(header.dwElementSize), fault);
}

// Walks the targets and elements, calling `visit(data_offset, header)` for
// each element whose header and data lie inside the file before its suffix.
template <typename Visit> bool walk_elements(const DfuFileSource *source, uint8_t n_targets, Visit visit) {
    if(source->size < kPrefixSize + kSuffixSize) {
        QUOR_LOG_W(TAG, "File of %lu bytes, shorter than its headers", static_cast<unsigned long>(source->size));
        return false;
    }
    const uint32_t data_end = source->size - kSuffixSize;
    uint32_t offset = kPrefixSize;
    for(uint32_t target = 0; target < n_targets; target++) {
        TargetPrefix prefix;
        if(data_end - offset < sizeof prefix) {
            QUOR_LOG_W(TAG, "Target %lu past the end of the image", static_cast<unsigned long>(target));
            return false;
        }
        if(!read_at(source, offset, &prefix)) return false;
        offset += sizeof prefix;
        for(uint32_t element = 0; element < prefix.dwNbElements; element++) {
            ImageElementHeader header;
            if(data_end - offset < sizeof header) {
                QUOR_LOG_W(TAG, "Element %lu of target %lu past the end of the image",
                           static_cast<unsigned long>(element), static_cast<unsigned long>(target));
                return false;
            }
            if(!read_at(source, offset, &header)) return false;
            offset += sizeof header;
            if(header.dwElementSize > data_end - offset) {
                log_element(header, "larger than the rest of the image");
                return false;
            }
            if(!visit(offset, header)) return false;
            offset += header.dwElementSize;
        }
    }
    return true;
}

// Every element fits the flash and no two share a page. Elements start on
// page boundaries, so sharing a page is the same as overlapping.
bool check_layout(const DfuFileSource *source, uint8_t n_targets, const DfuFlashGeometry &geometry) {
    const uint32_t pages = (geometry.end - geometry.base) / geometry.page_size;
    uint8_t *used = static_cast<uint8_t *>(calloc((pages + 7) / 8, 1));
    const bool fits = walk_elements(source, n_targets, [&](uint32_t, const ImageElementHeader &header) {
        if(const char *fault = element_fault(geometry, header)) {
            log_element(header, fault);
            return false;
        }
        if(header.dwElementSize == 0) return true;
        const uint32_t first = (header.dwElementAddress - geometry.base) / geometry.page_size;
        const uint32_t last = first + (header.dwElementSize - 1) / geometry.page_size;
        for(uint32_t page = first; page <= last; page++) {
            const uint8_t bit = static_cast<uint8_t>(1u << (page % 8));
            if((used[page / 8] & bit) != 0) {
                log_element(header, "overlaps another element");
                return false;
            }
            used[page / 8] |= bit;
        }
        return true;
    });
    free(used);
    return fits;
}

bool memory_read(const DfuFileSource *source, uint32_t offset, void *buffer, uint32_t size) {
    if(offset > source->size || size > source->size - offset) return false;
    memcpy(buffer, static_cast<const uint8_t *>(source->context) + offset, size);
    return true;
}

} // namespace

extern "C" {

const DfuValidationParams zqv_dfu_params = {0x0483, 0xDF11, 0xFFFF};

DfuFileSource dfu_file_source_from_memory(const uint8_t *data, uint32_t size) {
    quor_check(data != nullptr || size == 0);
    return DfuFileSource{memory_read, const_cast<uint8_t *>(data), size};
}

bool dfu_file_validate_crc(const DfuFileSource *source, DfuPageTaskProgressCb progress_cb, void *context) {
    quor_check(source != nullptr);
    uint8_t chunk[kCrcChunk];
    uint32_t crc = 0;
    for(uint32_t offset = 0; offset < source->size;) {
        const uint32_t size = source->size - offset < kCrcChunk ? source->size - offset : kCrcChunk;
        if(!source->read(source, offset, chunk, size)) return false;
        crc = crc32_calc_buffer(crc, chunk, size);
        offset += size;
        if(progress_cb != nullptr) progress_cb(static_cast<uint8_t>(uint64_t(offset) * 100 / source->size), context);
    }
    return crc == kCrcResidue;
}

uint8_t dfu_file_validate_headers(const DfuFileSource *source, const DfuValidationParams *reference_params) {
    quor_check(source != nullptr && reference_params != nullptr);
    if(source->size < kPrefixSize + kSuffixSize) return 0;
    DfuPrefix prefix;
    DfuSuffix suffix;
    if(!read_at(source, 0, &prefix) || !read_at(source, source->size - kSuffixSize, &suffix)) return 0;
    const bool prefix_ok = memcmp(prefix.szSignature, "DfuSe", sizeof prefix.szSignature) == 0 &&
                           prefix.bVersion == kVersion && prefix.DFUImageSize == source->size - kSuffixSize;
    const bool suffix_ok = suffix.bLength == kSuffixSize && suffix.bcdDFU == DFU_BCD_DFU &&
                           suffix.idVendor == reference_params->vendor &&
                           suffix.idProduct == reference_params->product && suffix.bcdDevice == reference_params->device;
    return prefix_ok && suffix_ok ? prefix.bTargets : 0;
}

DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(const DfuUpdateTask *task, const DfuFileSource *source,
                                                            uint32_t data_offset, const ImageElementHeader *header) {
    quor_check(task != nullptr && task->task_cb != nullptr && source != nullptr && header != nullptr);
    const DfuFlashGeometry &geometry = task->geometry;
    report(task, 0);
    if(const char *fault = element_fault(geometry, *header)) {
        log_element(*header, fault);
        return UpdateBlockResult_Failed;
    }
    QUOR_LOG_D(TAG, "Processing update element at 0x%08lX, size %lu",
               static_cast<unsigned long>(header->dwElementAddress), static_cast<unsigned long>(header->dwElementSize));
    uint8_t *block = static_cast<uint8_t *>(malloc(geometry.page_size));
    uint32_t done = 0;
    while(done < header->dwElementSize) {
        const uint32_t left = header->dwElementSize - done;
        const uint32_t size = left < geometry.page_size ? left : geometry.page_size;
        if(!source->read(source, data_offset + done, block, size)) break;
        const uint32_t page = (header->dwElementAddress - geometry.base + done) / geometry.page_size;
        if(!task->task_cb(static_cast<uint16_t>(page), block, static_cast<uint16_t>(size))) break;
        done += size;
        report(task, static_cast<uint8_t>(uint64_t(done) * 100 / header->dwElementSize));
    }
    free(block);
    return done == header->dwElementSize ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

bool dfu_file_process_targets(const DfuUpdateTask *task, const DfuFileSource *source, uint8_t n_targets) {
    quor_check(task != nullptr && source != nullptr);
    const DfuFlashGeometry &geometry = task->geometry;
    // Page indices and block lengths are 16 bits wide.
    quor_check(geometry.page_size > 0 && geometry.page_size <= UINT16_MAX && geometry.base < geometry.end &&
               (geometry.end - geometry.base) / geometry.page_size <= UINT16_MAX + 1u);
    if(!check_layout(source, n_targets, geometry)) return false;
    return walk_elements(source, n_targets, [&](uint32_t data_offset, const ImageElementHeader &header) {
        return dfu_file_perform_task_for_update_pages(task, source, data_offset, &header) == UpdateBlockResult_OK;
    });
}

} // extern "C"
