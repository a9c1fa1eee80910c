#include "applications/services/front_display/front_display.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/power/power.h"
#include "hal/display_power/display_power.h"
#include "quor/core/check/check.h"
#include "quor/core/event_flag/event_flag.h"
#include "quor/core/event_loop/event_loop.h"
#include "quor/core/event_loop/event_loop_timer.h"
#include "quor/core/log/log.h"
#include "quor/core/message_queue/message_queue.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"

namespace {

constexpr const char *kTag = "FrontDisplaySrv";
constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kHandledBit = 1u << 1;
constexpr uint8_t kFullBrightness = 100;
constexpr uint32_t kFadeStepMs = 16;
constexpr uint8_t kFadeSteps = 12;
constexpr uint32_t kPowerSettleMs = 50;
constexpr uint32_t kStartSettleMs = 5;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeSleep = 4,
    FrontDisplayMessageTypeOn = 5,
    FrontDisplayMessageTypeOff = 6,
    FrontDisplayMessageTypeBatteryReady = 7,
} FrontDisplayMessageType;

struct FrontDisplayMessage {
    QuorEventFlag *api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t *frame_buffer;
        uint8_t brightness;
        bool bool_param;
    };
};

} // namespace

struct FrontDisplaySrv {
    Power *power;
    QuorEventLoop *event_loop;
    QuorEventLoopTimer *transition_timer;
    QuorMessageQueue *message_queue;
    QuorPubSubSubscription *power_subscription;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    bool is_blanked;
    bool power_off_pending;
    uint8_t last_frame[FRONT_DISPLAY_FRAME_BYTES];
    uint8_t brightness_override;
    uint8_t brightness_current;
};

namespace {

// From interrupts and the power service's publish: the message must fit now.
void post_now(FrontDisplaySrv *srv, FrontDisplayMessageType type) {
    FrontDisplayMessage message = {};
    message.type = type;
    quor_check(quor_message_queue_put(srv->message_queue, &message, 0) == QuorStatusOk);
}

// From threads: post, then wait until the service has handled it.
void post_and_wait(FrontDisplaySrv *srv, FrontDisplayMessage message) {
    quor_check(srv != nullptr);
    message.api_lock = quor_event_flag_alloc();
    quor_check(quor_message_queue_put(srv->message_queue, &message, QuorWaitForever) == QuorStatusOk);
    quor_event_flag_wait(message.api_lock, kHandledBit, QuorFlagWaitAny, QuorWaitForever);
    quor_event_flag_free(message.api_lock);
}

void front_display_load_done(void *context) { post_now(static_cast<FrontDisplaySrv *>(context), FrontDisplayMessageTypeDrawEnd); }

void front_display_power_line_edge(void *context) {
    FrontDisplaySrv *srv = static_cast<FrontDisplaySrv *>(context);
    quor_check(srv != nullptr);
    post_now(srv, quor_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff);
}

void front_display_power_event(const void *message, void *context) {
    quor_check(message != nullptr && context != nullptr);
    if(static_cast<const PowerEvent *>(message)->type != PowerEventBatteryPresent) return;
    post_now(static_cast<FrontDisplaySrv *>(context), FrontDisplayMessageTypeBatteryReady);
}

void front_display_start(FrontDisplaySrv *srv) {
    front_display_scan_init();
    front_display_driver_init(front_display_get_brightness(srv));
    front_display_driver_set_update_callback(front_display_load_done, srv);
    front_display_scan_start();
    front_display_driver_start();
    quor_delay_ms(kStartSettleMs);
}

void front_display_stop() {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// The line is cut for a while with its interrupt masked, so the service does
// not see its own edges.
void front_display_power_reset() {
    quor_hal_display_power_pin_interrupt_disable();
    quor_hal_display_power_disable();
    quor_delay_ms(kPowerSettleMs);
    quor_hal_display_power_enable();
    quor_delay_ms(kPowerSettleMs);
    quor_hal_display_power_pin_interrupt_enable();
}

void front_display_power_on(FrontDisplaySrv *srv) {
    if(srv->enabled) return;
    front_display_power_reset();
    front_display_start(srv);
    srv->enabled = true;
    srv->need_update = true;
}

// At most one frame is in flight; the newest waits in last_frame.
void front_display_send_if_needed(FrontDisplaySrv *srv) {
    if(!srv->enabled || srv->send_in_progress || !srv->need_update) return;
    srv->need_update = false;
    srv->send_in_progress = true;
    front_display_driver_send_frame(srv->last_frame);
}

void front_display_handle_set_blanked(FrontDisplaySrv *srv, bool blank) {
    if(srv->is_blanked == blank) return;
    srv->is_blanked = blank;
    // A fade under way turns round at its next step.
    if(quor_event_loop_timer_is_running(srv->transition_timer)) return;
    srv->brightness_current = blank ? srv->brightness_override : 0;
    quor_event_loop_timer_start(srv->transition_timer, kFadeStepMs);
}

void front_display_fade_step(void *context) {
    FrontDisplaySrv *srv = static_cast<FrontDisplaySrv *>(context);
    const int current = srv->brightness_current;
    const int target = srv->is_blanked ? 0 : srv->brightness_override;
    if((srv->is_blanked && current == 0) || (!srv->is_blanked && current >= target)) {
        quor_event_loop_timer_stop(srv->transition_timer);
        return;
    }
    int step = srv->brightness_override / kFadeSteps;
    if(step < 1) step = 1;
    // Fading in stops at the brightness asked for, fading out at 0.
    const int level = srv->is_blanked ? (current - step < 0 ? 0 : current - step)
                                      : (current + step > target ? target : current + step);
    front_display_driver_set_brightness(static_cast<uint8_t>(level));
    srv->brightness_current = static_cast<uint8_t>(level);
    srv->need_update = true;
    // The step shows even when no new frame comes.
    front_display_send_if_needed(srv);
}

void front_display_handle_message(FrontDisplaySrv *srv, const FrontDisplayMessage &message) {
    switch(message.type) {
    case FrontDisplayMessageTypeDraw:
        quor_check(message.frame_buffer != nullptr);
        if(srv->is_blanked) break;
        memcpy(srv->last_frame, message.frame_buffer, sizeof srv->last_frame);
        srv->need_update = true;
        // Before the drawer is let go: it runs above this thread and would
        // otherwise hold the frame back until it blocks again.
        front_display_send_if_needed(srv);
        break;
    case FrontDisplayMessageTypeDrawEnd:
        srv->send_in_progress = false;
        if(srv->power_off_pending) {
            quor_hal_display_power_disable();
            srv->power_off_pending = false;
        }
        break;
    case FrontDisplayMessageTypeBrightness:
        srv->brightness_override = message.brightness > kFullBrightness ? kFullBrightness : message.brightness;
        front_display_driver_set_brightness(front_display_get_brightness(srv));
        srv->need_update = true;
        break;
    case FrontDisplayMessageTypeBlanking: front_display_handle_set_blanked(srv, message.bool_param); break;
    case FrontDisplayMessageTypeSleep:
        if(message.bool_param) {
            if(!srv->enabled) break;
            memset(srv->last_frame, 0, sizeof srv->last_frame);
            srv->need_update = true;
            front_display_scan_output_enable(false);
            srv->power_off_pending = true;
        } else {
            quor_hal_display_power_enable();
            // Woken before the black frame was in: the supply was never cut,
            // so nothing restarts the panel, and its rows must come back here.
            if(srv->power_off_pending && srv->enabled) front_display_scan_output_enable(true);
            srv->power_off_pending = false;
        }
        break;
    case FrontDisplayMessageTypeOn: front_display_power_on(srv); break;
    case FrontDisplayMessageTypeOff:
        // Only a running panel has a driver and a scan to stop.
        if(!srv->enabled) break;
        front_display_stop();
        srv->enabled = false;
        srv->send_in_progress = false;
        break;
    case FrontDisplayMessageTypeBatteryReady:
        if(srv->power_subscription != nullptr) {
            quor_pubsub_unsubscribe(power_get_pubsub(srv->power), srv->power_subscription);
            srv->power_subscription = nullptr;
        }
        front_display_power_on(srv);
        break;
    }
}

void front_display_message_ready(void *object, void *context) {
    FrontDisplaySrv *srv = static_cast<FrontDisplaySrv *>(context);
    quor_check(object == srv->message_queue);
    FrontDisplayMessage message;
    if(quor_message_queue_get(srv->message_queue, &message, 0) != QuorStatusOk) {
        quor_crash("FrontDisplaySrv: Failed to get message from queue");
    }
    front_display_handle_message(srv, message);
    if(message.api_lock != nullptr) quor_event_flag_set(message.api_lock, kHandledBit);
    front_display_send_if_needed(srv);
}

FrontDisplaySrv *front_display_alloc() {
    FrontDisplaySrv *srv = static_cast<FrontDisplaySrv *>(malloc(sizeof(FrontDisplaySrv)));
    srv->brightness_override = kFullBrightness;
    srv->event_loop = quor_event_loop_alloc();
    srv->transition_timer = quor_event_loop_timer_alloc(srv->event_loop, front_display_fade_step,
                                                        QuorEventLoopTimerTypePeriodic, srv);
    srv->message_queue = quor_message_queue_alloc(kQueueLength, sizeof(FrontDisplayMessage));
    quor_event_loop_subscribe_message_queue(srv->event_loop, srv->message_queue, QuorEventLoopEventIn,
                                            front_display_message_ready, srv);
    srv->power = static_cast<Power *>(quor_record_open("power"));
    quor_hal_display_power_pin_init();
    quor_hal_display_power_enable();
    quor_hal_display_power_pin_attach_callback(front_display_power_line_edge, srv);
    quor_delay_ms(kPowerSettleMs);
    srv->power_subscription = quor_pubsub_subscribe(power_get_pubsub(srv->power), front_display_power_event, srv);
    if(power_is_battery_ready(srv->power)) {
        front_display_start(srv);
        srv->enabled = true;
        quor_pubsub_unsubscribe(power_get_pubsub(srv->power), srv->power_subscription);
        srv->power_subscription = nullptr;
    }
    quor_record_create("front_display", srv);
    return srv;
}

} // namespace

int32_t front_display_srv(void *p) {
    (void)p;
    FrontDisplaySrv *srv = front_display_alloc();
    quor_log_print_format(QuorLogLevelInfo, kTag, "Front Display Service started");
    quor_event_loop_run(srv->event_loop);
    return 0;
}

void front_display_draw(FrontDisplaySrv *srv, const uint8_t *frame_buffer) {
    quor_check(frame_buffer != nullptr);
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeDraw;
    message.frame_buffer = frame_buffer;
    post_and_wait(srv, message);
}

uint8_t front_display_get_brightness(const FrontDisplaySrv *srv) {
    quor_check(srv != nullptr);
    return srv->is_blanked ? srv->brightness_current : srv->brightness_override;
}

void front_display_set_brightness(FrontDisplaySrv *srv, FrontDisplayBrightness brightness) {
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBrightness;
    message.brightness = brightness.val;
    post_and_wait(srv, message);
}

void front_display_set_blanked(FrontDisplaySrv *srv, bool blank) {
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeBlanking;
    message.bool_param = blank;
    post_and_wait(srv, message);
}

void front_display_sleep_mode(FrontDisplaySrv *srv, bool sleep) {
    FrontDisplayMessage message = {};
    message.type = FrontDisplayMessageTypeSleep;
    message.bool_param = sleep;
    post_and_wait(srv, message);
}
