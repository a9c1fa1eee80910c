/* The front display service: the 72 x 16 RGB LED matrix at the front.
 *
 * It takes frames from the GUI in LVGL's RGB888 format, keeps the last one,
 * hands one at a time to the LED driver and waits for its load to end, fades
 * the brightness when the panel is blanked or un-blanked, switches the
 * panel's supply and the driver on and off, and keeps the panel dark until
 * the power service reports a battery. It runs as the thread
 * "FrontDisplaySrv" and publishes the record "front_display".
 *
 * The draw and the three setters are for threads; each hands a message to
 * the service and returns once the service has handled it. A null service or
 * frame stops the system. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "applications/services/front_display/driver/front_display_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FrontDisplaySrv FrontDisplaySrv;

/* 0 to 100 (more is 100). */
typedef struct {
    uint8_t val;
} FrontDisplayBrightness;

/* The service thread's body: waits for the record "power", publishes
 * "front_display" and runs its loop for ever. */
int32_t front_display_srv(void *p);

/* Hands over a frame (FRONT_DISPLAY_FRAME_BYTES, RGB888). Returns once the
 * service has copied it (and handed it to the driver if no load was under
 * way), or dropped it because the panel is blanked; the caller may then reuse
 * the buffer. */
void front_display_draw(FrontDisplaySrv *srv, const uint8_t *frame_buffer);

/* The brightness in effect: the fading level while blanked, else the one
 * asked for. Any thread. */
uint8_t front_display_get_brightness(const FrontDisplaySrv *srv);

void front_display_set_brightness(FrontDisplaySrv *srv, FrontDisplayBrightness brightness);
/* Fades the panel out (true) or back in (false), 13 steps of 16 ms from full. */
void front_display_set_blanked(FrontDisplaySrv *srv, bool blank);
/* Sleep: one black frame, rows off, then the supply is cut. Wake: the supply
 * comes back and the panel restarts. */
void front_display_sleep_mode(FrontDisplaySrv *srv, bool sleep);

#ifdef __cplusplus
}
#endif
