#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage.h"
#include "lib/toolbox/json_config/internal/json_config_document.h"
#include "lib/toolbox/update_lib/json_nesting/json_nesting.h"
#include "quor/core/check/check.h"
#include "quor/core/record/record.h"

namespace {

constexpr const char *kStorageRecord = "storage";

// The document from the open file's text; Error when it cannot be read.
JsonConfigStatus read_document(JsonConfig *config, File *file) {
    const uint64_t size = storage_file_size(file);
    if(storage_file_get_error(file) != FSE_OK || size > JSON_CONFIG_FILE_MAX) return JsonConfigStatusError;
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    JsonConfigStatus status = JsonConfigStatusError;
    if(storage_file_read(file, text, static_cast<size_t>(size)) == size) {
        // cJSON parses recursively: deep text counts as text that does not parse.
        const bool shallow = json_nesting_within(text, static_cast<size_t>(size), JSON_NESTING_MAX_DEPTH);
        status = json_config_parse(config, shallow ? text : nullptr, shallow ? static_cast<size_t>(size) : 0);
    }
    free(text);
    return status;
}

} // namespace

extern "C" {

JsonConfigStatus json_config_open(JsonConfig *config, const char *file_path) {
    quor_check(config != nullptr && file_path != nullptr);
    quor_check(config->file_path == nullptr && config->root == nullptr);
    const size_t length = strlen(file_path);
    config->file_path = static_cast<char *>(malloc(length + 1));
    memcpy(config->file_path, file_path, length + 1);

    auto *storage = static_cast<Storage *>(quor_record_open(kStorageRecord));
    File *file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if(storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) status = read_document(config, file);
    storage_file_free(file);
    quor_record_close(kStorageRecord);
    return status;
}

JsonConfigStatus json_config_free(JsonConfig *config) {
    quor_check(config != nullptr);
    JsonConfigStatus status = JsonConfigStatusOk;
    if(config->write_pending) {
        quor_check(config->file_path != nullptr);
        char *text = json_config_print(config);
        const size_t length = strlen(text);
        auto *storage = static_cast<Storage *>(quor_record_open(kStorageRecord));
        File *file = storage_file_alloc(storage);
        bool written = storage_file_open(file, config->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                       storage_file_write(file, text, length) == length;
        // The close writes what the file system still holds back.
        written = storage_file_close(file) && written;
        storage_file_free(file);
        quor_record_close(kStorageRecord);
        cJSON_free(text);
        if(!written) status = JsonConfigStatusError;
    }
    json_config_release(config);
    return status;
}

} // extern "C"
