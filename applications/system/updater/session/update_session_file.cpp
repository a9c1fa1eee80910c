#include "applications/system/updater/session/update_session_file.h"

#include <stdlib.h>

#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "UpdSession"

namespace {

bool disables_a_part(const UpdaterSessionConfig &session) {
    return !session.do_update_u5_firmware || !session.do_update_917_firmware || !session.do_update_917_radio_stack ||
           !session.do_update_resources;
}

// The file's text, or false when there is none to be had: a file that is
// missing reads as empty (and is then created by the write-back).
bool read_text(File *file, char *text, size_t *size) {
    if(!storage_file_open(file, UPDATE_SESSION_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        *size = 0;
        return storage_file_get_error(file) == FSE_NOT_EXIST;
    }
    const uint64_t length = storage_file_size(file);
    if(!update_session_size_ok(length)) {
        QUOR_LOG_W(TAG, "Session file of %llu bytes not read", static_cast<unsigned long long>(length));
        return false;
    }
    *size = storage_file_read(file, text, size_t(length));
    return *size == length;
}

void write_back(File *file, const QuorString *text) {
    const size_t size = quor_string_size(text);
    if(!storage_file_open(file, UPDATE_SESSION_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
       storage_file_write(file, quor_string_get_cstr(text), size) != size) {
        QUOR_LOG_W(TAG, "Session file not written: %s", storage_error_get_desc(storage_file_get_error(file)));
    }
    storage_file_close(file);
}

} // namespace

extern "C" {

void update_session_load(Storage *storage, UpdaterSessionConfig *session) {
    quor_check(storage != nullptr && session != nullptr);
    File *file = storage_file_alloc(storage);
    // On the heap: the worker's stack holds the installation steps.
    char *text = static_cast<char *>(malloc(UPDATE_SESSION_MAX_SIZE));
    size_t size = 0;
    const bool readable = read_text(file, text, &size);
    storage_file_close(file);
    if(!readable) {
        update_session_config_all(session);
    } else {
        QuorString *rewritten = quor_string_alloc();
        if(update_session_parse(text, size, session, rewritten) && !disables_a_part(*session)) {
            write_back(file, rewritten);
        }
        quor_string_free(rewritten);
    }
    free(text);
    storage_file_free(file);
}

} // extern "C"
