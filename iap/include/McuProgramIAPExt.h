/*
 * McuProgramIAPExt — what the device library offers beyond McuProgramIAP.h,
 * under its own prefix. Nothing here changes how the McuProgramIAP_* functions
 * behave.
 */
#ifndef MCU_PROGRAM_IAP_EXT_H
#define MCU_PROGRAM_IAP_EXT_H

#include "McuProgramIAP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why the last search of this process ended as it did. */
#define IAPEXT_SEARCH_FOUND 0     /* a link was opened */
#define IAPEXT_SEARCH_NONE 1      /* no acceptable interface was present */
#define IAPEXT_SEARCH_IN_USE 2    /* an acceptable interface was held by another program */
#define IAPEXT_SEARCH_NO_BUS 3    /* IAP_VHID_DIR is set but names no usable directory */

/* The outcome of the last McuProgramIAP_Search* call of this process. */
MCUPROGRAMIAP_API int IapExt_LastSearchOutcome(void);
/* For IAPEXT_SEARCH_IN_USE: the holder's process id where the system tells, else 0. */
MCUPROGRAMIAP_API long IapExt_LastSearchHolderPid(void);

/* How the last transfer (write or read of one report) of this process ended. */
#define IAPEXT_XFER_OK 0         /* the report moved */
#define IAPEXT_XFER_TIMEOUT 1    /* nothing happened within the time limit */
#define IAPEXT_XFER_REFUSED 2    /* the system refused it (link broken) */
#define IAPEXT_XFER_GONE 3       /* the device went away */
#define IAPEXT_XFER_NO_LINK 4    /* no device link was open */
#define IAPEXT_XFER_ABORTED 5    /* IapExt_RequestAbort stopped it before it was sent */

MCUPROGRAMIAP_API int IapExt_LastTransferStatus(void);

/* Asks the command in progress (on any thread) to stop before its next
 * exchange with the device; that command and every later one fail until
 * IapExt_ClearAbort. Async-signal-safe: it only sets a flag. */
MCUPROGRAMIAP_API void IapExt_RequestAbort(void);
MCUPROGRAMIAP_API void IapExt_ClearAbort(void);

#ifdef __cplusplus
}
#endif

#endif /* MCU_PROGRAM_IAP_EXT_H */
