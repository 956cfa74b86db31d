/*
 * Closes a held handle through the shared table; skipped when the handle is 0 or the close
 * function is unresolved.
 */
#include "firmware/QDDfuDevice.h"

#include "firmware/QDDfuApi.h"

QDDfuDevice::~QDDfuDevice() {
    const auto close = QDDfuApi::mInstance.QDDFU_CloseDevice;
    if (handle_ != 0 && close != nullptr) {
        close(handle_);
    }
}
