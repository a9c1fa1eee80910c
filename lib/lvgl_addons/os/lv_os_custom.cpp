// LVGL's operating-system interface on the core runtime: threads, normal
// mutexes, and a thread sync of one waiter and one signaller.
#include "lvgl.h"

#include "quor/core/check/check.h"

namespace {

QuorThreadPriority map_priority(lv_thread_prio_t prio) {
    static constexpr QuorThreadPriority lv_prio_map[] = {QuorThreadPriorityLowest, QuorThreadPriorityLow,
                                                         QuorThreadPriorityNormal, QuorThreadPriorityHigh,
                                                         QuorThreadPriorityHighest};
    quor_check((unsigned)prio < sizeof lv_prio_map / sizeof lv_prio_map[0]);
    return lv_prio_map[prio];
}

int32_t thread_body(void *context) {
    lv_thread_t *thread = static_cast<lv_thread_t *>(context);
    thread->callback(thread->user_data);
    return 0;
}

} // namespace

extern "C" {

lv_result_t lv_thread_init(lv_thread_t *thread, const char *name, lv_thread_prio_t prio, void (*callback)(void *),
                           size_t stack_size, void *user_data) {
    quor_check(thread != nullptr);
    quor_check(callback != nullptr);
    thread->callback = callback;
    thread->user_data = user_data;
    thread->thread = quor_thread_alloc_ex(name, (uint32_t)stack_size, thread_body, thread);
    quor_thread_set_priority(thread->thread, map_priority(prio));
    quor_thread_start(thread->thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t *thread) {
    quor_check(thread != nullptr);
    quor_crash("QuorOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t *mutex) {
    quor_check(mutex != nullptr);
    mutex->mutex = quor_mutex_alloc(QuorMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t *mutex) {
    quor_check(mutex != nullptr);
    return quor_mutex_acquire(mutex->mutex, QuorWaitForever) == QuorStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_isr(lv_mutex_t *mutex) {
    quor_check(mutex != nullptr);
    // Interrupts never own a mutex here; the attempt is refused.
    return quor_mutex_acquire(mutex->mutex, 0) == QuorStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t *mutex) {
    quor_check(mutex != nullptr);
    return quor_mutex_release(mutex->mutex) == QuorStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t *mutex) {
    quor_check(mutex != nullptr);
    quor_mutex_free(mutex->mutex);
    mutex->mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t *sync) {
    quor_check(sync != nullptr);
    sync->waiter = nullptr;
    sync->pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t *sync) {
    quor_check(sync != nullptr);
    bool was_pending;
    {
        QUOR_CRITICAL_ENTER();
        was_pending = sync->pending;
        sync->pending = false;
        if(!was_pending) sync->waiter = quor_thread_get_current_id();
        QUOR_CRITICAL_EXIT();
    }
    if(was_pending) return LV_RESULT_OK;
    uint32_t flags = quor_thread_flags_wait(1, QuorFlagWaitAny, QuorWaitForever);
    return (flags & QuorFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t *sync) {
    quor_check(sync != nullptr);
    QuorThreadId waiter;
    {
        QUOR_CRITICAL_ENTER();
        waiter = sync->waiter;
        sync->waiter = nullptr;
        if(!waiter) sync->pending = true;
        QUOR_CRITICAL_EXIT();
    }
    if(waiter) quor_thread_flags_set(waiter, 1);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t *sync) {
    // The signal path only marks and sets a thread flag: both are interrupt-safe.
    return lv_thread_sync_signal(sync);
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t *sync) {
    quor_check(sync != nullptr);
    return LV_RESULT_OK;
}

} // extern "C"
