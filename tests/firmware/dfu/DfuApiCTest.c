/* The DFU entry points as a C host sees them: the header compiles as C, the records keep
 * their layout and the functions link under their plain names. */
#include <VexaAPI/DfuApi.h>

#include <stddef.h>
#include <stdio.h>

#define CHECK(condition)                                                                   \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);                \
            return 1;                                                                      \
        }                                                                                  \
    } while (0)

int main(void) {
    CHECK(sizeof(tagDfuVidPid) == 8);
    CHECK(sizeof(tagDfuDeviceProperties) == 644);
    CHECK(offsetof(tagDfuDeviceProperties, locationId) == 400);
    CHECK(sizeof(tagDfuProcState) == 4);

    CHECK(DFU_GetApiVersion() == 0x00010000u);
    CHECK(DFU_CheckApiVersion(1, 0));
    CHECK(!DFU_CheckApiVersion(1, 1));

    tagDfuProcState state = DfuProcState_Failed;
    CHECK(DFU_GetStatus(NULL, NULL, NULL, NULL) == 0xE3FF8041u); /* invalid parameter */
    CHECK(DFU_GetStatus(&state, NULL, NULL, NULL) == 0);
    CHECK(state == DfuProcState_Idle);
    CHECK(DFU_EndProc() == 0);
    return 0;
}
