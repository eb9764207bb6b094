/* The public headers compile for Windows callers that include <windows.h>
 * first, whose macros (such as `interface`) must not collide with them. */
#include <windows.h>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

int KezHeaderCheckC(void) { return McuProgramIAP_GetProgress(); }
