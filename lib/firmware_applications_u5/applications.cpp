#include "lib/firmware_applications_u5/applications.h"

#include <array>

#include "applications/services/back_display/back_display.h"
#include "applications/services/font_registry/font_registry.h"
#include "applications/services/front_display/front_display.h"
#include "applications/services/power/power.h"
#include "applications/services/storage/storage_srv.h"
#include "applications/system/updater/update_executor/update_executor.h"

namespace {

// Rows are added as the services come to exist; none is started before it does.
// In the table's order: storage, power, back display, front display, GUI,
// update executor.
constexpr std::array<KelmoraInternalApplication, 5> kServices{{
    {storage_srv, "StorageSrv", "storage", 8192, KelmoraInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, KelmoraInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, KelmoraInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, KelmoraInternalApplicationFlagDefault},
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048, KelmoraInternalApplicationFlagDefault},
}};
// A hook takes nothing and gives nothing; the registry's start-up keeps the
// shape of a thread body. 1024 bytes would not do: the hook thread's deepest
// path is the thread body's heap-balance line through the C library's printf,
// 976 bytes with the frames, and the guard takes 56 (the image's stack report).
constexpr uint32_t kFontRegistryHookStack = 1280;
constexpr std::array<KelmoraInternalOnStartHook, 1> kStartHooks{{
    {[] { font_registry_startup(nullptr); }, kFontRegistryHookStack},
}};

}  // namespace

const KelmoraInternalApplication *const KELMORA_SERVICES = kServices.data();
const size_t KELMORA_SERVICES_COUNT = kServices.size();
const KelmoraInternalOnStartHook *const KELMORA_ON_SYSTEM_START = kStartHooks.data();
const size_t KELMORA_ON_SYSTEM_START_COUNT = kStartHooks.size();
