/* The DfuSe file (DFU with ST's extension: a prefix, targets of image
 * elements, a suffix with a CRC) and the walk over its elements in
 * flash-page blocks. The file is read through a DfuFileSource: a file on
 * the card in the update worker, bytes in memory in tests and tools.
 *
 * Nothing is handed to a page task before the whole layout has been
 * checked: every target prefix and element inside the file, every element
 * page aligned, inside the flash (it may end exactly at its end) and
 * overlapping no other. Log lines carry the tag "DfuFile". */
#pragma once

#include "quor/core/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DFU_BCD_DFU 0x011Au

/* The file's records as they lie in it: packed, numbers little-endian. */
typedef struct __attribute__((packed)) {
    char szSignature[5];   /* "DfuSe" */
    uint8_t bVersion;      /* 1 */
    uint32_t DFUImageSize; /* the whole file less its suffix */
    uint8_t bTargets;      /* 0 makes the file invalid */
} DfuPrefix;

typedef struct __attribute__((packed)) {
    char szSignature[6]; /* "Target"; not checked */
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t reserved[3]; /* the rest of the format's 4-byte bTargetNamed */
    char szTargetName[255];
    uint32_t dwTargetSize;
    uint32_t dwNbElements; /* image elements that follow the prefix */
} TargetPrefix;

/* The last 16 bytes of the file. */
typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU; /* DFU_BCD_DFU */
    uint8_t ucDfuSignature_U;
    uint8_t ucDfuSignature_F;
    uint8_t ucDfuSignature_D;
    uint8_t bLength; /* 16 */
    uint32_t dwCRC;  /* the CRC register over every byte before it */
} DfuSuffix;

/* The suffix identity a file must carry. */
typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

/* The STM32 system boot loader's identity, without a device version. */
extern const DfuValidationParams zqv_dfu_params;

typedef struct {
    uint32_t dwElementAddress; /* flash address of the first byte */
    uint32_t dwElementSize;
} ImageElementHeader;

typedef enum {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2, /* not produced: an element outside the flash fails the layout */
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

typedef struct DfuFileSource DfuFileSource;

/* Copies exactly `size` bytes at `offset` of the file into `buffer`; false
 * when it cannot. */
typedef bool (*DfuFileReadCb)(const DfuFileSource *source, uint32_t offset, void *buffer, uint32_t size);

struct DfuFileSource {
    DfuFileReadCb read;
    void *context; /* for read */
    uint32_t size; /* of the whole file, suffix included */
};

/* A source over `size` bytes at `data`, which must outlive it. */
DfuFileSource dfu_file_source_from_memory(const uint8_t *data, uint32_t size);

/* The flash the elements are written to: [base, end), in pages of page_size. */
typedef struct {
    uint32_t base;
    uint32_t end;
    uint32_t page_size;
} DfuFlashGeometry;

/* One block of at most one page, for page `page_index` (counted from the
 * base, so wide enough for every page of the device); true to go on. */
typedef bool (*DfuPageTaskCb)(uint16_t page_index, const uint8_t *update_block, uint16_t update_block_len);
typedef void (*DfuPageTaskProgressCb)(uint8_t progress, void *context);

typedef struct {
    DfuPageTaskCb task_cb;
    DfuPageTaskProgressCb progress_cb; /* may be null */
    DfuFlashGeometry geometry;
    void *context; /* for progress_cb */
} DfuUpdateTask;

/* True when the standard CRC-32 of the whole file, dwCRC included, is
 * 0xFFFFFFFF (dwCRC holds the CRC register over the bytes before it).
 * Reports the percentage read every 512 bytes; progress_cb may be null. */
bool dfu_file_validate_crc(const DfuFileSource *source, DfuPageTaskProgressCb progress_cb, void *context);

/* The number of targets (1 to 255), or 0 when the file is shorter than its
 * prefix and suffix, or the prefix (signature "DfuSe", version 1, image
 * size of the file less its suffix, targets) or the suffix (bLength 16,
 * bcdDFU 0x011A, the identity of `reference_params`) is wrong. */
uint8_t dfu_file_validate_headers(const DfuFileSource *source, const DfuValidationParams *reference_params);

/* Checks the layout of `n_targets` targets, then runs the task over every
 * element in file order, page by page. True when every element was
 * processed; false, logged, at the first layout fault (before any page
 * task), read failure or refused block. */
bool dfu_file_process_targets(const DfuUpdateTask *task, const DfuFileSource *source, uint8_t n_targets);

/* Runs the task over one element, whose data starts at `data_offset` of the
 * file and whose layout is already checked. Progress goes 0, then after
 * each page the share of the element done, 100 at its end. OK when every
 * page was handed over and accepted, else Failed. */
DfuUpdateBlockResult dfu_file_perform_task_for_update_pages(const DfuUpdateTask *task, const DfuFileSource *source,
                                                            uint32_t data_offset, const ImageElementHeader *header);

#ifdef __cplusplus
}
#endif
