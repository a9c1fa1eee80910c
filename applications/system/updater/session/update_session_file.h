/* The session file "/ext/.update_session.json" on the card: which parts of
 * the package this run installs. Threads only, never the storage service's. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/update_lib/session/update_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the four flags into `session`: a missing, empty or unparsable file
 * counts as an empty object (every part enabled), and so does a member that
 * is missing or not a boolean; such a file is written back with the four
 * members set, unless it disables a part (a write cut short by a power loss
 * would leave a file that enables everything, so it is left as it reads).
 * A file that cannot be opened or read, or is larger than
 * UPDATE_SESSION_MAX_SIZE, enables every part and is left alone. */
void update_session_load(Storage *storage, UpdaterSessionConfig *session);

#ifdef __cplusplus
}
#endif
