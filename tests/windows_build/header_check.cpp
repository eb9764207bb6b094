// The public headers compile in C++ after <windows.h> as well.
#include <windows.h>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

int KezHeaderCheckCxx() { return McuProgramIAP_GetProgress() + IapExt_LastSearchOutcome(); }
