#include "applications/services/back_display/back_display.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/back_display/internal/back_display_pack.h"
#include "hal/gpio/gpio.h"
#include "quor/core/check/check.h"
#include "quor/core/event_loop/event_loop.h"
#include "quor/core/mutex/mutex.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"

namespace {

constexpr const char *kRecordName = "back_display";
constexpr uint8_t kStartContrast = 25;
constexpr uint32_t kPropertyEvents =
    BackDisplayEventUpdateContrast | BackDisplayEventUpdateGamma | BackDisplayEventUpdateSleep;

// The controller's frame signal: it rises as the panel starts a new frame.
const QuorHalGpio frame_signal = {QuorHalGpioPortC, 5};

} // namespace

struct BackDisplaySrv {
    QuorEventLoop *event_loop;
    uint8_t data[2][SSD1320_FRAME_BYTES];
    QuorMutex *buffers_mutex;
    uint8_t *send_buffer;
    uint8_t *draw_buffer;
    bool dirty;
    QuorMutex *property_mutex;
    BackDisplayGammaTable gamma_table;
    uint8_t sensor_contrast;
    uint32_t sleep_holders;
};

namespace {

void check_ok(QuorStatus status) { quor_check(status == QuorStatusOk); }

void frame_signal_rose(void *context) {
    quor_check(context != nullptr);
    quor_event_loop_set_custom_event(static_cast<BackDisplaySrv *>(context)->event_loop, BackDisplayEventTearing);
}

void back_display_handle_events(uint32_t events, void *context) {
    BackDisplaySrv *srv = static_cast<BackDisplaySrv *>(context);
    if((events & BackDisplayEventDraw) != 0) {
        check_ok(quor_mutex_acquire(srv->buffers_mutex, QuorWaitForever));
        uint8_t *packed = srv->draw_buffer;
        srv->draw_buffer = srv->send_buffer;
        srv->send_buffer = packed;
        check_ok(quor_mutex_release(srv->buffers_mutex));
        srv->dirty = true;
    }
    if((events & BackDisplayEventTearing) != 0 && srv->dirty) {
        // Outside buffers_mutex: the GUI may fill the other buffer meanwhile.
        ssd1320_draw(srv->send_buffer);
        srv->dirty = false;
    }
    if((events & kPropertyEvents) == 0) return;
    check_ok(quor_mutex_acquire(srv->property_mutex, QuorWaitForever));
    if((events & BackDisplayEventUpdateContrast) != 0) ssd1320_set_contrast(srv->sensor_contrast);
    if((events & BackDisplayEventUpdateGamma) != 0) ssd1320_set_grayscale_table(&srv->gamma_table);
    if((events & BackDisplayEventUpdateSleep) != 0) ssd1320_sleep_mode(srv->sleep_holders != 0);
    check_ok(quor_mutex_release(srv->property_mutex));
}

BackDisplaySrv *back_display_alloc() {
    BackDisplaySrv *srv = static_cast<BackDisplaySrv *>(malloc(sizeof(BackDisplaySrv)));
    srv->event_loop = quor_event_loop_alloc();
    srv->buffers_mutex = quor_mutex_alloc(QuorMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->dirty = false;
    srv->property_mutex = quor_mutex_alloc(QuorMutexTypeNormal);
    srv->sensor_contrast = kStartContrast;
    quor_event_loop_set_custom_event_callback(srv->event_loop, back_display_handle_events, srv);
    ssd1320_init();
    ssd1320_set_contrast(srv->sensor_contrast);
    quor_hal_gpio_init(&frame_signal, QuorHalGpioModeInput, QuorHalGpioPullNo, QuorHalGpioSpeedLow);
    // Always listened to, so a frame goes out at the first edge after its
    // flush, even while the service thread has not yet seen the draw.
    quor_hal_gpio_add_interrupt(&frame_signal, QuorHalGpioInterruptRising, frame_signal_rose, srv);
    quor_thread_set_current_priority(QuorThreadPriorityHigh);
    quor_record_create(kRecordName, srv);
    return srv;
}

// Writes a property under its mutex, then asks the service thread to apply it.
template <typename Write>
void set_property(BackDisplaySrv *srv, BackDisplayEvent event, Write write) {
    quor_check(srv != nullptr);
    check_ok(quor_mutex_acquire(srv->property_mutex, QuorWaitForever));
    write();
    check_ok(quor_mutex_release(srv->property_mutex));
    quor_event_loop_set_custom_event(srv->event_loop, event);
}

} // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first pixel is the word's low byte");

void back_display_pack_l8(uint8_t *packed, const uint8_t *l8, size_t pixels) {
    size_t byte = 0;
    // Four pixels a word: their top nibbles, moved together in pairs.
    for(; byte + 2 <= pixels / 2; byte += 2) {
        uint32_t four;
        memcpy(&four, l8 + 2 * byte, sizeof four);
        const uint32_t nibbles = (four >> 4) & 0x0F0F0F0Fu;
        const uint32_t pairs = nibbles | nibbles >> 4;
        packed[byte] = static_cast<uint8_t>(pairs);
        packed[byte + 1] = static_cast<uint8_t>(pairs >> 16);
    }
    for(; byte < pixels / 2; byte++) {
        packed[byte] = static_cast<uint8_t>((l8[2 * byte + 1] & 0xF0) | (l8[2 * byte] >> 4));
    }
}

int32_t back_display_srv(void *arg) {
    (void)arg;
    BackDisplaySrv *srv = back_display_alloc();
    quor_event_loop_run(srv->event_loop);
    return 0;
}

void back_display_draw(BackDisplaySrv *srv, const uint8_t *data) {
    quor_check(srv != nullptr);
    quor_check(data != nullptr);
    check_ok(quor_mutex_acquire(srv->buffers_mutex, QuorWaitForever));
    back_display_pack_l8(srv->draw_buffer, data, SSD1320_WIDTH * SSD1320_HEIGHT);
    check_ok(quor_mutex_release(srv->buffers_mutex));
    quor_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDraw);
}

uint32_t back_display_get_width(void) { return SSD1320_WIDTH; }

uint32_t back_display_get_height(void) { return SSD1320_HEIGHT; }

void back_display_set_contrast(BackDisplaySrv *srv, BackDisplayContrast contrast) {
    set_property(srv, BackDisplayEventUpdateContrast, [srv, contrast] { srv->sensor_contrast = contrast.val; });
}

void back_display_set_gamma_table(BackDisplaySrv *srv, const BackDisplayGammaTable *table) {
    quor_check(table != nullptr);
    set_property(srv, BackDisplayEventUpdateGamma, [srv, table] { srv->gamma_table = *table; });
}

void back_display_sleep_mode(BackDisplaySrv *srv, bool sleep) {
    set_property(srv, BackDisplayEventUpdateSleep, [srv, sleep] {
        if(sleep) {
            srv->sleep_holders++;
        } else {
            quor_check(srv->sleep_holders > 0);
            srv->sleep_holders--;
        }
    });
}
