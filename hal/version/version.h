/* The device's hardware target number and whether this image was built for
 * it. The number comes from identity block 1 of the OTP area when the block
 * is provisioned, else from the running build's version record. Any thread. */
#pragma once

#include "quor/core/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_HAL_VERSION_OTP_MAGIC 0x3713u

/* The header every provisioned identity block starts with. */
typedef struct {
    uint16_t magic;     /* QUOR_HAL_VERSION_OTP_MAGIC */
    uint8_t version;    /* layout version of the block */
    uint8_t index;      /* the block's own number, 1 to 4 */
    uint32_t timestamp; /* provisioning time, seconds since 1970 */
} QuorHalVersionOtpHeader;

/* Identity block 1: the board. One quad-word, as it is programmed. */
typedef struct {
    QuorHalVersionOtpHeader header;
    uint8_t hw_target; /* hardware target number */
    uint8_t reserved[7];
} QuorHalVersionOtp1;

/* Early start-up, before the scheduler: reads identity block 1 once, so
 * that every later answer is the same for the whole run. */
void quor_hal_version_init(void);
/* The hw_target of identity block 1 when it is provisioned (its magic is
 * QUOR_HAL_VERSION_OTP_MAGIC and its index 1), else the target of the
 * running build's version record. Before quor_hal_version_init the block
 * is read on each call. */
uint8_t quor_hal_version_get_hw_target(void);
/* True when quor_hal_version_get_hw_target() is the target this image was
 * built for. */
bool quor_hal_version_check_target_match(void);

#ifdef __cplusplus
}
#endif
