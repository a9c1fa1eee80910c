// The order of the steps matters: the non-volatile record sets the log level
// before anything logs at Debug, and the serial control service must exist
// before the first line can leave the device.
#include "hal/init/init.h"

#include "hal/cortex/cortex.h"
#include "hal/dma/dma.h"
#include "hal/flash/flash.h"
#include "hal/i2c/i2c.h"
#include "hal/interrupt/interrupt.h"
#include "hal/mpu/mpu.h"
#include "hal/nvm/nvm.h"
#include "hal/os/os.h"
#include "hal/sdmmc/sdmmc.h"
#include "hal/serial_control/serial_control.h"
#include "hal/spi/spi.h"
#include "hal/version/version.h"

void quor_hal_init_early(void) {
    quor_hal_cortex_init_early();
    quor_hal_mpu_init_early();
    quor_hal_dma_init_early();
    quor_hal_os_init();
    quor_hal_i2c_init_early();
    quor_hal_spi_init_early();
    quor_hal_nvm_init_early();
    quor_hal_version_init();
}

void quor_hal_init(void) {
    quor_hal_serial_control_init();
    quor_hal_nvm_init();
    quor_hal_sdmmc_init(false);
    quor_hal_interrupt_init();
    quor_hal_flash_init();
    quor_hal_i2c_init();
}

void quor_hal_deinit_early(void) {
    quor_hal_i2c_deinit_early();
}
