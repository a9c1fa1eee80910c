// Test side: the images an attempt reads, put on the simulated card before
// the device starts, and the storage service running beside the updater.
#pragma once

#include <map>
#include <string>

#include "applications/services/storage/testing/storage_fixture.h"
#include "applications/system/updater/sl_updater/testing/test_bytes.h"

namespace sl_updater_testing {

using Images = std::map<std::string, Bytes>;

// The card laid out as kelmora-card makes it, with each image at its path
// under "/ext".
inline void put_images(const Images &images) {
    storage_testing::card_make_layout();
    for(const auto &[path, bytes] : images) {
        storage_testing::card_put("1:" + path.substr(4), std::string(bytes.begin(), bytes.end()));
    }
}

// True when no handle holds `path` any more: a writer gets it at once.
inline bool released(Storage *storage, const char *path) {
    File *file = storage_file_alloc(storage);
    const bool opened = storage_file_open(file, path, FSAM_WRITE, FS_OpenMode(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING));
    storage_file_free(file);
    return opened;
}

}  // namespace sl_updater_testing
