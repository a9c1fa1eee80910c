#include "fat/card_layout.h"

#include "fat/diskio.h"

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

namespace {

// exFAT wants a volume of at least 1 MiB; each partition is cut down to
// whole cylinders of at most 255 x 63 sectors.
constexpr LBA_t kSmallestVolume = 0x800;
constexpr LBA_t kLargestCylinder = 255 * 63;

} // namespace

int fat_card_layout_fits(LBA_t sectors) {
    return sectors > FAT_CARD_BACKUP_SECTORS + kSmallestVolume + kLargestCylinder;
}

FRESULT fat_card_layout_make(void *work, UINT work_size, const TCHAR *label, FatCardLayoutStep *failed_step) {
    LBA_t sectors;
    if(disk_ioctl(VolToPart[0].pd, GET_SECTOR_COUNT, &sectors) != RES_OK) {
        if(failed_step) *failed_step = FatCardLayoutStepSectorCount;
        return FR_DISK_ERR;
    }
    return fat_card_layout_make_sized(sectors, work, work_size, label, failed_step);
}

FRESULT fat_card_layout_make_sized(LBA_t sectors, void *work, UINT work_size, const TCHAR *label,
                                   FatCardLayoutStep *failed_step) {
    FatCardLayoutStep scratch;
    FatCardLayoutStep &step = failed_step ? *failed_step : scratch;
    const LBA_t sizes[4] = {FAT_CARD_BACKUP_SECTORS, sectors - FAT_CARD_BACKUP_SECTORS, 0, 0};
    step = FatCardLayoutStepPartition;
    FRESULT res = f_fdisk(VolToPart[0].pd, sizes, work);
    if(res != FR_OK) return res;
    step = FatCardLayoutStepFormatBackup;
    if((res = f_mkfs("0:/", FM_EXFAT, 0, work, work_size)) != FR_OK) return res;
    step = FatCardLayoutStepFormatExternal;
    if((res = f_mkfs("1:/", FM_EXFAT, 0, work, work_size)) != FR_OK) return res;
    if(label) {
        // f_setlabel takes the drive as a prefix of the label itself.
        char named[2 + 34];
        UINT n = 0;
        while(label[n] && n + 1 < sizeof(named) - 2) n++;
        for(int vol = 0; vol < 2; vol++) {
            step = vol == 0 ? FatCardLayoutStepLabelBackup : FatCardLayoutStepLabelExternal;
            named[0] = char('0' + vol);
            named[1] = ':';
            for(UINT i = 0; i < n; i++) named[2 + i] = label[i];
            named[2 + n] = 0;
            if((res = f_setlabel(named)) != FR_OK) return res;
        }
    }
    step = FatCardLayoutStepDone;
    return FR_OK;
}
