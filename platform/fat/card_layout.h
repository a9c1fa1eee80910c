/* The SD card's layout: two primary partitions on drive 0, the backup
 * volume "0:" asked for as 0x80000 sectors (256 MiB, cut down to whole
 * cylinders) and the external volume "1:" on the rest, both exFAT. One
 * sequence for the firmware's make-partitions command and the card tool. */
#pragma once

#include "fat/ff.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAT_CARD_BACKUP_SECTORS 0x80000u

typedef enum {
    FatCardLayoutStepSectorCount = 0, /* disk_ioctl(GET_SECTOR_COUNT) */
    FatCardLayoutStepPartition,       /* f_fdisk */
    FatCardLayoutStepFormatBackup,    /* f_mkfs "0:/" */
    FatCardLayoutStepFormatExternal,  /* f_mkfs "1:/" */
    FatCardLayoutStepLabelBackup,     /* f_setlabel "0:" */
    FatCardLayoutStepLabelExternal,   /* f_setlabel "1:" */
    FatCardLayoutStepDone,
} FatCardLayoutStep;

/* True when a card of this many sectors takes the layout. */
int fat_card_layout_fits(LBA_t sectors);

/* Partitions drive 0 and formats both volumes as exFAT with the default
 * cluster size; when label is not null, labels both with it (the volumes'
 * objects must then be registered with f_mount). work: at least 512 bytes.
 * Returns FR_OK, or the failing step's result (FR_DISK_ERR for the sector
 * count) with *failed_step naming it; failed_step may be null. */
FRESULT fat_card_layout_make(void *work, UINT work_size, const TCHAR *label, FatCardLayoutStep *failed_step);
/* The same on a drive whose sector count the caller has already asked for:
 * from the partitioning step on. */
FRESULT fat_card_layout_make_sized(LBA_t sectors, void *work, UINT work_size, const TCHAR *label,
                                   FatCardLayoutStep *failed_step);

#ifdef __cplusplus
}
#endif
