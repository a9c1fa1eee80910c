// The card's volumes: the start-up mount sequence with the backup size
// check, re-partitioning a card, formatting a volume, and the card and
// volume information.
#include <gtest/gtest.h>

#include <string>

#include "applications/services/storage/storage.h"
#include "applications/services/storage/storage_ext.h"
#include "applications/services/storage/testing/storage_fixture.h"
#include "fat/ff.h"
#include "hal/sdmmc/sdmmc.h"
#include "sim/testing/firmware_test.h"

using namespace storage_testing;

namespace {

bool logged(const std::string &text) { return firmware_test::log_output().find(text) != std::string::npos; }

// Every kind of request on both volumes.
void expect_every_request(Storage *storage, FS_Error error) {
    for(const char *volume : {"/ext", "/bkp"}) {
        const std::string path = std::string(volume) + "/file";
        SCOPED_TRACE(path);
        File *file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(file), error);
        storage_file_close(file);
        EXPECT_FALSE(storage_dir_open(file, volume));
        EXPECT_EQ(storage_file_get_error(file), error);
        storage_file_free(file);
        EXPECT_EQ(storage_common_stat(storage, path.c_str(), nullptr), error);
        EXPECT_EQ(storage_common_mkdir(storage, path.c_str()), error);
        EXPECT_EQ(storage_common_remove(storage, path.c_str()), error);
        for(StorageCommand command : {StorageCommandSDStatus, StorageCommandSDMount, StorageCommandSDFormat,
                                      StorageCommandSDUnmount, StorageCommandCommonFSInfo}) {
            EXPECT_EQ(storage_path_request(storage, command, volume), error) << command;
        }
    }
}

SDInfo card_info(Storage *storage, const char *path, FS_Error *error) {
    SDInfo info;
    SAData data = {};
    data.sdinfo = {path, &info, nullptr};
    SAReturn result = {};
    storage_request(storage, StorageCommandSDInfo, &data, &result);
    *error = result.error_value;
    return info;
}

TEST(StorageMount, a_blank_card_mounts_nothing_until_it_is_partitioned) {
    run_with_storage([](Storage *storage, PowerService &) {
        EXPECT_TRUE(logged("[Storage] \x1b[0mBackup mount failed: not ready")) << firmware_test::log_output();
        expect_every_request(storage, FSE_NOT_READY);
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDMakePartitions, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDMakePartitions, "/"), FSE_OK);
        // The layout of the card tool: "/bkp" asked for as 256 MiB and cut to
        // whole cylinders of 16 x 63 sectors after the first track, "/ext" the rest.
        EXPECT_EQ(partition_start(1), 63u);
        EXPECT_EQ(partition_size(1), 520u * 1008 - 63);
        EXPECT_EQ(partition_start(2), 520u * 1008);
        EXPECT_EQ(partition_size(2), kCardSectors / 1008 * 1008 - 520u * 1008);
        // The volumes are not mounted until the next start; the card holds
        // two exFAT volumes, and the backup one passes the size check.
        expect_every_request(storage, FSE_NOT_READY);
        FATFS volume = {};
        for(const char *drive : {"0:", "1:"}) {
            ASSERT_EQ(f_mount(&volume, drive, 1), FR_OK) << drive;
            EXPECT_EQ(volume.fs_type, FS_EXFAT) << drive;
            if(drive[0] == '0') {
                EXPECT_LT(uint64_t(volume.n_fatent - 2) * volume.csize * 512, 0x200FFFFFu);
            }
            f_mount(nullptr, drive, 0);
        }
        for(int partition : {1, 2}) {
            const std::optional<std::string> fsck = card_fsck(partition);
            if(!fsck) GTEST_SKIP() << "fsck.exfat is missing (exfatprogs); the layout was checked";
            EXPECT_EQ(*fsck, "") << "partition " << partition;
        }
    });
}

TEST(StorageMount, an_empty_slot_leaves_both_volumes_unmounted) {
    run_with_storage(
        [](Storage *storage, PowerService &) {
            EXPECT_TRUE(logged("[Storage] \x1b[0mStorage bsp init failed: ")) << firmware_test::log_output();
            EXPECT_FALSE(logged("Backup mount failed"));
            expect_every_request(storage, FSE_NOT_READY);
            // Nothing to partition: the disk glue's own answer is logged.
            EXPECT_EQ(storage_path_request(storage, StorageCommandSDMakePartitions, "/"), FSE_INTERNAL);
            EXPECT_TRUE(logged("[E][StorageExt] \x1b[0mdisk_ioctl failed: 3\r\n")) << firmware_test::log_output();
        },
        {.card = false});
}

TEST(StorageMount, an_older_layout_with_a_large_backup_partition_is_left_alone) {
    card_create(4ull << 30);
    card_make_old_layout(2u << 20);
    run_with_storage([](Storage *storage, PowerService &) {
        // 130 cylinders of 255 x 63 sectors, less the first track and the volume's own areas.
        const std::string log = firmware_test::log_output();
        const std::string message = "Backup partition is too big, probably old partition table, size: ";
        const size_t at = log.find(message);
        ASSERT_NE(at, std::string::npos) << log;
        const int mib = std::stoi(log.substr(at + message.size()));
        EXPECT_GE(mib, 1015);
        EXPECT_LE(mib, 1020);
        EXPECT_EQ(log.substr(log.find("MiB", at), 3), "MiB");
        expect_every_request(storage, FSE_NOT_READY);
    });
}

TEST(StorageMount, an_external_volume_without_a_file_system_leaves_bkp_readable) {
    card_make_layout();
    card_put("0:/factory.bin", "factory");
    card_write_block(partition_start(2), std::vector<BYTE>(512));
    run_with_storage([](Storage *storage, PowerService &) {
        EXPECT_TRUE(logged("External mount failed: not ready")) << firmware_test::log_output();
        EXPECT_EQ(read_all(storage, "/bkp/factory.bin"), "factory");
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/x"), FSE_DENIED);
        EXPECT_EQ(storage_common_stat(storage, "/ext/x", nullptr), FSE_NOT_READY);
    });
}

TEST(StorageMount, a_good_card_mounts_both_volumes_quietly) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        // The card driver logs the eMMC bring-up it tries first; the storage service logs nothing.
        EXPECT_FALSE(logged("[E][Storage")) << firmware_test::log_output();
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDStatus, "/bkp"), FSE_OK);
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDStatus, "/ext"), FSE_OK);
        EXPECT_EQ(write_all(storage, "/ext/a.txt", "a"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/a"), FSE_DENIED);
    });
}

TEST(StorageVolumes, info_and_free_space) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        FS_Error error;
        const SDInfo info = card_info(storage, "/ext", &error);
        ASSERT_EQ(error, FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_STREQ(info.label, "Kelmora SD");
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_GT(info.cluster_size, 0);
        EXPECT_GT(info.kb_total, 40u * 1024);
        EXPECT_LT(info.kb_total, uint32_t(partition_size(2) / 2));
        EXPECT_LE(info.kb_free, info.kb_total);
        // The card's own identity, as the card driver found it.
        QuorHalSdInfo card;
        ASSERT_EQ(quor_hal_sdmmc_get_card_info(&card), QuorHalSdErrorNone);
        EXPECT_EQ(info.manufacturer_id, card.manufacturer_id);
        EXPECT_STREQ(info.oem_id, card.oem_id);
        EXPECT_STREQ(info.product_name, card.product_name);
        EXPECT_EQ(info.product_revision_major, card.product_revision_major);
        EXPECT_EQ(info.product_revision_minor, card.product_revision_minor);
        EXPECT_EQ(info.product_serial_number, card.product_serial_number);
        EXPECT_EQ(info.manufacturing_month, card.manufacturing_month);
        EXPECT_EQ(info.manufacturing_year, card.manufacturing_year);
        EXPECT_STRNE(info.product_name, "");

        uint64_t total = 0, free_before = 0, free_after = 0;
        bool read_only = true;
        SAData data = {};
        data.cfsinfo = {"/ext", &total, &free_before, &read_only, nullptr};
        SAReturn result = {};
        storage_request(storage, StorageCommandCommonFSInfo, &data, &result);
        EXPECT_EQ(result.error_value, FSE_OK);
        EXPECT_FALSE(read_only);
        // The card information counts in whole 512 KiB steps.
        EXPECT_EQ(total / 512 / 1024 * 512, info.kb_total);
        ASSERT_EQ(write_all(storage, "/ext/big", std::string(1 << 20, 'x')), FSE_OK);
        data.cfsinfo.free_space = &free_after;
        storage_request(storage, StorageCommandCommonFSInfo, &data, &result);
        EXPECT_GE(free_before - free_after, 1u << 20);
    });
}

TEST(StorageVolumes, format_makes_a_fresh_labelled_volume_and_leaves_the_other_alone) {
    card_make_old_layout(0x80000);
    card_put("0:/keep.bin", "keep");
    card_put("1:/old.bin", "old");
    run_with_storage([](Storage *storage, PowerService &) {
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDFormat, "/ext"), FSE_OK);
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDStatus, "/ext"), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/old.bin", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(write_all(storage, "/ext/new.bin", "new"), FSE_OK);
        FS_Error error;
        const SDInfo ext = card_info(storage, "/ext", &error);
        EXPECT_EQ(error, FSE_OK);
        // A volume of this size becomes FAT16, whose labels are upper case.
        EXPECT_EQ(ext.fs_type, FST_FAT16);
        EXPECT_STREQ(ext.label, "KELMORA SD");
        // The label goes on the volume formatted, never on volume 0.
        const SDInfo bkp = card_info(storage, "/bkp", &error);
        EXPECT_EQ(error, FSE_OK);
        EXPECT_STREQ(bkp.label, "");
        EXPECT_EQ(read_all(storage, "/bkp/keep.bin"), "keep");
    });
}

TEST(StorageVolumes, unmount_and_mount_follow_the_volume_status) {
    card_make_layout();
    card_put("1:/a.txt", "a");
    run_with_storage([](Storage *storage, PowerService &) {
        // Mounting a mounted volume reads it afresh.
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDMount, "/ext"), FSE_OK);
        EXPECT_EQ(read_all(storage, "/ext/a.txt"), "a");
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDUnmount, "/ext"), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/a.txt", nullptr), FSE_NOT_READY);
        // Only a ready volume takes card commands, so it stays unmounted until the next start.
        EXPECT_EQ(storage_path_request(storage, StorageCommandSDMount, "/ext"), FSE_NOT_READY);
    });
}

} // namespace
