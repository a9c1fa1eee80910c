#include "tests/toolbox/card_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "applications/services/storage/storage_message.h"
#include "applications/services/storage/testing/storage_fixture.h"

namespace toolbox_test {
namespace {

void walk(Storage *storage, const std::string &root, const std::string &relative,
          std::map<std::string, std::string> *tree) {
    File *dir = storage_file_alloc(storage);
    std::vector<std::string> folders;
    if(storage_dir_open(dir, (root + "/" + relative).c_str())) {
        FileInfo info;
        char name[256];
        while(storage_dir_read(dir, &info, name, sizeof name)) {
            const std::string path = relative + name;
            if(file_info_is_dir(&info)) {
                (*tree)[path + "/"] = "";
                folders.push_back(path + "/");
            } else {
                (*tree)[path] = storage_testing::read_all(storage, (root + "/" + path).c_str());
            }
        }
    } else {
        ADD_FAILURE() << "cannot list " << root << "/" << relative;
    }
    storage_file_free(dir);
    for(const std::string &folder : folders) walk(storage, root, folder, tree);
}

} // namespace

std::map<std::string, std::string> card_tree(Storage *storage, const std::string &root) {
    std::map<std::string, std::string> tree;
    walk(storage, root, "", &tree);
    return tree;
}

uint64_t card_free_space(Storage *storage) {
    uint64_t total = 0, free = 0;
    bool read_only = false;
    SAData data = {};
    data.cfsinfo = {"/ext", &total, &free, &read_only, quor_thread_get_current_id()};
    SAReturn result = {};
    storage_request(storage, StorageCommandCommonFSInfo, &data, &result);
    EXPECT_EQ(result.error_value, FSE_OK);
    return free;
}

void card_reserve(Storage *storage, const char *path, uint64_t bytes) {
    File *file = storage_file_alloc(storage);
    // A seek past the end of a file open for writing extends it.
    EXPECT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_NEW));
    EXPECT_TRUE(storage_file_seek(file, uint32_t(bytes), true));
    EXPECT_TRUE(storage_file_close(file));
    storage_file_free(file);
}

} // namespace toolbox_test
