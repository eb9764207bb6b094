/*
 * McuProgramIAPExt — what the device library offers beyond McuProgramIAP.h,
 * under its own prefix. Nothing here changes how the McuProgramIAP_* functions
 * behave.
 */
#ifndef MCU_PROGRAM_IAP_EXT_H
#define MCU_PROGRAM_IAP_EXT_H

/* Laid out by hand: clang-format would turn each value's aligned comment
 * into a continued macro. */
/* clang-format off */

#include "McuProgramIAP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The command codes of the IAP frames (report byte 1), as the McuProgramIAP_*
 * functions send them and IapExt_LastSearchUnanswered reports them. */
#define IAPEXT_CMD_IDENTIFY 0x5A        /* McuProgramIAP_GetFirmwareCnt, ..._KEZ */
#define IAPEXT_CMD_PROGRAM 0x80         /* one block of McuProgramIAP_Program */
#define IAPEXT_CMD_ERASE 0x81           /* McuProgramIAP_Erase */
#define IAPEXT_CMD_VERIFY 0x82          /* one block of McuProgramIAP_Verify */
#define IAPEXT_CMD_END 0x83             /* McuProgramIAP_End */
#define IAPEXT_CMD_GET_DEV_INFO 0x84    /* McuProgramIAP_GetDevInfo */
#define IAPEXT_CMD_SET_CHANNEL 0xC0     /* McuProgramIAP_SetChannel */
#define IAPEXT_CMD_SET_POWER 0xC1       /* McuProgramIAP_SetPower */
#define IAPEXT_CMD_SET_CAPACITANCE 0xC2 /* McuProgramIAP_SetCapacitance */
#define IAPEXT_CMD_RESTART 0xE0         /* McuProgramIAP_Restart */
#define IAPEXT_CMD_SET_VID_PID 0xE1     /* McuProgramIAP_SetVIDPID */
#define IAPEXT_CMD_SET_DESCRIPTOR0 0xE2 /* McuProgramIAP_SetDevCHR, kind 0 */
#define IAPEXT_CMD_SET_DESCRIPTOR1 0xE3 /* McuProgramIAP_SetDevCHR, kind 1 */
#define IAPEXT_CMD_SET_DESCRIPTOR2 0xE4 /* McuProgramIAP_SetDevCHR, any other kind */
#define IAPEXT_CMD_DELETE_INFO 0xE5     /* McuProgramIAP_DeleteInfo */
#define IAPEXT_CMD_SET_DEFAULT 0xE6     /* McuProgramIAP_SetDefault */

/* Why the last search of this process ended as it did. */
#define IAPEXT_SEARCH_FOUND 0     /* a link was opened */
#define IAPEXT_SEARCH_NONE 1      /* no acceptable interface was present */
#define IAPEXT_SEARCH_IN_USE 2    /* an acceptable interface was held by another program */
#define IAPEXT_SEARCH_NO_BUS 3    /* the bus directory (IapExt_SetBusDirectory, IAP_VHID_DIR) is
                                     set but names no usable directory */
#define IAPEXT_SEARCH_NOT_ANSWERING 4 /* an acceptable interface was opened and asked what it is,
                                         and the question timed out (IapExt_LastSearchUnanswered
                                         names it); nothing else was found */
#define IAPEXT_SEARCH_NO_PERMISSION 5 /* an interface the search would have looked at could not be
                                         opened: the system refuses this user; nothing else was
                                         found */
#define IAPEXT_SEARCH_TOO_MANY_FILES 6 /* an interface the search would have looked at could
                                          not be opened: this process (EMFILE) or the system
                                          (ENFILE) has too many files open; nothing else was
                                          found */
/* When several apply, the first of IN_USE, NOT_ANSWERING, TOO_MANY_FILES, NO_PERMISSION
 * is reported; NONE only when none of them was seen. */

/* The outcome of the last McuProgramIAP_Search* call of this process. */
MCUPROGRAMIAP_API int IapExt_LastSearchOutcome(void);
/* For IAPEXT_SEARCH_IN_USE: the holder's process id where the system tells, else 0. */
MCUPROGRAMIAP_API long IapExt_LastSearchHolderPid(void);
/* For IAPEXT_SEARCH_NOT_ANSWERING: the command code of the question that timed
 * out (IAPEXT_CMD_IDENTIFY or IAPEXT_CMD_GET_DEV_INFO), else 0. */
MCUPROGRAMIAP_API int IapExt_LastSearchUnanswered(void);

/* How the last transfer (write or read of one report) of this process ended. */
#define IAPEXT_XFER_OK 0         /* the report moved */
#define IAPEXT_XFER_TIMEOUT 1    /* nothing happened within the time limit */
#define IAPEXT_XFER_REFUSED 2    /* the system refused it (link broken) */
#define IAPEXT_XFER_GONE 3       /* the device went away */
#define IAPEXT_XFER_NO_LINK 4    /* no device link was open */
#define IAPEXT_XFER_ABORTED 5    /* IapExt_RequestAbort stopped it before it was sent */
#define IAPEXT_XFER_STRAY 6      /* a reply to another question came: another program is talking
                                    to the device (every open handle sees every reply), so the
                                    command failed and the device may have taken its frames too */

MCUPROGRAMIAP_API int IapExt_LastTransferStatus(void);

/* The frame trace (IapExt_SetTraceFile, IAP_TRACE): 0 while it is written, or when it is off;
 * otherwise the system's error number (errno) of the first write that failed,
 * after which nothing more is written to it. Transfers go on either way. */
MCUPROGRAMIAP_API int IapExt_TraceError(void);

/* Asks the command in progress (on any thread) to stop before its next
 * exchange with the device; that command and every later one fail until
 * IapExt_ClearAbort. Async-signal-safe: it only sets a flag. */
MCUPROGRAMIAP_API void IapExt_RequestAbort(void);
MCUPROGRAMIAP_API void IapExt_ClearAbort(void);

/* ------------------------------------------------------------------------
 * The library's settings.
 *
 * A process starts with the values of the environment variables IAP_PORT,
 * IAP_VHID_DIR and IAP_TRACE (ignored in a set-user-id program), so programs
 * that set nothing can be steered from outside. A program that sets one of
 * them here steers it itself: from then on the variable is not read for that
 * setting. Each call returns 1 when the setting is in force, 0 otherwise.
 * Serialised with the other McuProgramIAP_* calls (a call in progress on
 * another thread finishes under the old value first); callable from any
 * thread. An open link stays open; what changes is the next search, view of
 * the bus or transfer.
 * ---------------------------------------------------------------------- */

/* Confines every later search and IapExt_EnumerateInterfaces to the device
 * at `port`, where it sits as IAPEXT_IF_PORT shows it; NULL or "" for every
 * port. */
MCUPROGRAMIAP_API int IapExt_SetPortScope(const char* port);

/* Puts every later search and look at the bus on the virtual HID bus in the directory
 * `dir` and on nothing else; NULL or "" for the system's own bus. The
 * directory is judged at each use: while it is not a usable directory they
 * find no bus (IAPEXT_SEARCH_NO_BUS), never the system's devices. */
MCUPROGRAMIAP_API int IapExt_SetBusDirectory(const char* dir);

/* Appends every later transfer to the file `path` (created with mode 0600 when
 * absent; a link, or a file that is not this user's regular file, is refused)
 * in place of the trace so far, which is closed; NULL or "" turns the trace
 * off. Clears IapExt_TraceError. 0 when the file cannot be opened: the trace
 * is then off. Called before any other function of the library, IAP_TRACE's
 * file is never opened. */
MCUPROGRAMIAP_API int IapExt_SetTraceFile(const char* path);

/* ------------------------------------------------------------------------
 * The device held for a whole run.
 *
 * A link claims its device only while it is open, and every search closes
 * the link first. A program that works one device through several searches
 * (one per target, before and after the device re-enumerates with other
 * identifiers) holds it for the run instead: from IapExt_HoldDevice until
 * IapExt_ReleaseDevice (or the end of the process), the device at that port
 * is this process's, whatever its identifiers and however often the link is
 * closed.
 *  - This process's searches take only interfaces at the held port; a device
 *    plugged in elsewhere meanwhile is never taken for it.
 *  - Other programs' searches pass over every interface at the held port
 *    before sending it anything (IAPEXT_SEARCH_IN_USE with this process's
 *    id), and IapExt_EnumerateInterfaces lists them as IAPEXT_ACCESS_HELD.
 * The port is where the device sits, as IAPEXT_IF_PORT shows it (USB port
 * path, or the virtual bus's port attribute). With NULL or "" the hold is
 * pending: it takes the port of the first device a search of this process
 * links to. A device whose port the system does not tell keeps only the
 * claim of its link. Taking a hold gives up the previous one. Serialised
 * with the other McuProgramIAP_* calls; callable from any thread.
 * ---------------------------------------------------------------------- */

#define IAPEXT_HOLD_TAKEN 0   /* the device at the port is held by this process */
#define IAPEXT_HOLD_PENDING 1 /* no port given: the next device linked will be held */
#define IAPEXT_HOLD_HELD 2    /* another program holds it (*holderPid: its process id where
                                 the system tells, else 0); nothing is held */
#define IAPEXT_HOLD_FAILED 3  /* the system cannot hold that port (no shared lock folder, no
                                 bus); nothing is held, links keep their own claims */

/* holderPid may be NULL. */
MCUPROGRAMIAP_API int IapExt_HoldDevice(const char* port, long* holderPid);
/* Gives the held device back (nothing when none is held); the open link stays. */
MCUPROGRAMIAP_API void IapExt_ReleaseDevice(void);

/* ------------------------------------------------------------------------
 * The library's view of the bus.
 *
 * IapExt_EnumerateInterfaces lists the HID interfaces the searches walk, the
 * way they walk them: on the bus they use (the virtual bus of the bus
 * directory, or the system's), only at the port scope when that is set (the
 * library's settings above), in the searches' order, and skipping past an
 * enumerator that fails for an interface until 16 fail in a row. Every
 * interface is listed, not only those a search would keep;
 * IAPEXT_IF_CANDIDATE marks those.
 *
 * Each interface is opened for a moment to read its identifiers and report
 * lengths and to learn whether this process could make it its link; nothing
 * is sent to it and nothing stays open. Where the system can only tell by
 * taking an interface's claim, it is taken and given back at once. The
 * interface of this process's own link is not opened again
 * (IAPEXT_ACCESS_LINKED). Serialised with the other McuProgramIAP_* calls;
 * callable from any thread.
 *
 * Memory belongs to the caller: an array of `capacity` entries, each
 * `entrySize` bytes long (pass sizeof(IapExtInterface)). On return *count is
 * the number of interfaces in the view, and the first min(*count, capacity)
 * entries are filled in, in order. With capacity 0, entries may be NULL: the
 * call only counts. The set may change between two calls; call again with a
 * larger array while the result is IAPEXT_ENUM_MORE.
 *
 * The structure may grow at its end in later versions. A library fills in
 * the first min(entrySize, its own sizeof) bytes of each entry, sets
 * structSize to that number and zeroes the rest of the caller's entry, so a
 * field lies beyond what was filled in when its offset is not below
 * structSize.
 * ---------------------------------------------------------------------- */

/* The text fields' sizes in bytes, terminating zero included. */
#define IAPEXT_PATH_CAPACITY 512
#define IAPEXT_PORT_CAPACITY 64
#define IAPEXT_PRODUCT_CAPACITY 256

/* flags: which fields hold something, and what the searches make of it. */
#define IAPEXT_IF_OPENED 0x0001u        /* opened: the ids and report lengths came from the
                                           device */
#define IAPEXT_IF_IDS 0x0002u           /* vendorId and productId are known (from the system's
                                           list when the interface could not be opened) */
#define IAPEXT_IF_REPORTS 0x0004u       /* inputReportLength and outputReportLength are known */
#define IAPEXT_IF_PRODUCT 0x0008u       /* product holds the USB product string */
#define IAPEXT_IF_PORT 0x0010u          /* port holds where the device sits (IAP_PORT compares
                                           it) */
#define IAPEXT_IF_IAP_INTERFACE 0x0020u /* the path marks the interface the upgrade searches use */
#define IAPEXT_IF_CANDIDATE 0x0040u     /* ...and its reports are 65 bytes: the searches keep it */
#define IAPEXT_IF_VIRTUAL 0x0080u       /* on the virtual bus (IAP_VHID_DIR) */
#define IAPEXT_IF_TRUNCATED 0x0100u     /* path or port did not fit and was cut */

/* access: whether this process could make the interface its link. */
#define IAPEXT_ACCESS_OPEN 0          /* yes */
#define IAPEXT_ACCESS_HELD 1          /* another program's link holds it (holderPid where known) */
#define IAPEXT_ACCESS_NO_PERMISSION 2 /* the system does not let this user open it */
#define IAPEXT_ACCESS_FAILED 3        /* it cannot be opened or claimed for another reason */
#define IAPEXT_ACCESS_LINKED 4        /* it is this process's own open link */

typedef struct IapExtInterface {
  uint32_t structSize;         /* bytes the library filled in (see above) */
  uint32_t flags;              /* IAPEXT_IF_* */
  uint16_t vendorId;           /* with IAPEXT_IF_IDS */
  uint16_t productId;          /* with IAPEXT_IF_IDS */
  int32_t interfaceNumber;     /* from the path's "mi_XX" marker; -1 when it has none */
  uint32_t inputReportLength;  /* with IAPEXT_IF_REPORTS; report id byte included */
  uint32_t outputReportLength; /* with IAPEXT_IF_REPORTS */
  int32_t access;              /* IAPEXT_ACCESS_* */
  uint32_t reserved;           /* zero */
  int64_t holderPid;           /* for IAPEXT_ACCESS_HELD: the holder's process id, 0 when unknown */
  char path[IAPEXT_PATH_CAPACITY];       /* the interface path as the system gives it,
                                            zero-terminated */
  char port[IAPEXT_PORT_CAPACITY];       /* with IAPEXT_IF_PORT, zero-terminated */
  char product[IAPEXT_PRODUCT_CAPACITY]; /* with IAPEXT_IF_PRODUCT: printable UTF-8 (control
                                            characters and invalid bytes are '?'), cut at a
                                            character's end, zero-terminated */
} IapExtInterface;

/* Results of IapExt_EnumerateInterfaces. */
#define IAPEXT_ENUM_OK 0           /* the whole view is in the entries */
#define IAPEXT_ENUM_MORE 1         /* *count interfaces, more than capacity: only the first are
                                      filled */
#define IAPEXT_ENUM_INCOMPLETE 2   /* the enumerator failed 16 times in a row (or gave no path)
                                      and the walk ended there, as a search's does; the entries
                                      are what came before */
#define IAPEXT_ENUM_NO_BUS 3       /* IAP_VHID_DIR is set but names no usable directory; *count
                                      is 0 */
#define IAPEXT_ENUM_FAILED 4       /* the system gives no list of interfaces; *count is 0 */
#define IAPEXT_ENUM_BAD_ARGUMENT 5 /* count is NULL, entrySize is too small, or entries is NULL
                                      with a capacity; nothing was done */

MCUPROGRAMIAP_API int IapExt_EnumerateInterfaces(IapExtInterface* entries, uint32_t entrySize,
                                                 uint32_t capacity, uint32_t* count);

/* ------------------------------------------------------------------------
 * Other programs that have an interface open.
 *
 * The claim a link takes is advisory: a program that opens the interface
 * without claiming it can still write to the device, and it reads every
 * reply the device sends. The device keeps one target selection for all of
 * them, so such a program can turn an upgrade's erase, programming and
 * verification to another target. IapExt_OtherOpeners names them before
 * anything is sent.
 *
 * `path` is an interface path as IapExt_EnumerateInterfaces gives it. On
 * return *count is the number of processes other than this one that have it
 * open, as far as this user may see (on Linux, processes of other users are
 * not seen unless this user may look into them); the first min(*count,
 * capacity) process ids are in `pids`, ascending. On the virtual bus these
 * are the processes connected to the interface's socket, the device's own
 * process left out. Nothing is opened or sent. Serialised with the other
 * McuProgramIAP_* calls; callable from any thread.
 * ---------------------------------------------------------------------- */

/* Results of IapExt_OtherOpeners. */
#define IAPEXT_OPENERS_OK 0           /* every process found is in pids (*count may be 0) */
#define IAPEXT_OPENERS_MORE 1         /* *count processes, more than capacity: only the first are
                                         filled */
#define IAPEXT_OPENERS_CANNOT_TELL 2  /* the system does not say (Windows, where a link opens the
                                         interface without sharing it); *count is 0 */
#define IAPEXT_OPENERS_NOT_FOUND 3    /* no interface of the bus has that path; *count is 0 */
#define IAPEXT_OPENERS_NO_BUS 4       /* IAP_VHID_DIR is set but names no usable directory; *count
                                         is 0 */
#define IAPEXT_OPENERS_BAD_ARGUMENT 5 /* path or count is NULL, or pids is NULL with a capacity */

MCUPROGRAMIAP_API int IapExt_OtherOpeners(const char* path, int64_t* pids, uint32_t capacity,
                                          uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* MCU_PROGRAM_IAP_EXT_H */
