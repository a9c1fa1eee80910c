/* CRC-32 of IEEE 802.3 and zlib: reflected polynomial 0xEDB88320, register
 * preset to all ones, result inverted; four bits at a time from a 16-entry
 * table, which costs 64 bytes of flash instead of 1 KiB. */
#pragma once

#include "applications/services/storage/storage.h"
#include "quor/core/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CRC of `size` bytes continued from `crc`, the result of the previous
 * piece (0 to start). `buffer` must not be null. */
uint32_t crc32_calc_buffer(uint32_t crc, const void *buffer, size_t size);

/* Told how far a file's CRC has got, in whole percent of its size. */
typedef void (*FileCrcProgressCb)(uint8_t percent, void *context);

/* The CRC of a whole file, read from its start in 512-byte pieces through
 * the storage API; `progress_cb` (may be null) is called after every piece
 * that ends at a multiple of 512 bytes. The file must be open and seek to 0
 * (a stop otherwise). A read that brings nothing ends the CRC early: the
 * caller tells a short read by the file's error. Threads only. */
uint32_t crc32_calc_file(File *file, FileCrcProgressCb progress_cb, void *context);

#ifdef __cplusplus
}
#endif
