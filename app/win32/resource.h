// Resource numbers of the Windows window, shared by the resource script and
// the C++ sources. The template's numbers and rectangles come from
// app/window_template.h; the artwork's numbers are pinned to the core's by
// static_asserts in kez_iaptool_dlg.cpp.
#pragma once

#include "window_template.h"

#define IDD_KEZ_IAPTOOL_DIALOG KEZ_DIALOG_TEMPLATE_ID
#define IDB_BACKGROUND 133
#define IDR_MAINFRAME 136
#define IDB_START_PRESSED 142
#define IDB_START_BLOCKED 144
#define IDB_CLOSE_PRESSED 145
#define IDB_CLOSE_UP 146
#define IDB_START_READY 156
#define IDC_START KEZ_CONTROL_START_ID
#define IDC_CLOSE KEZ_CONTROL_CLOSE_ID
#define IDC_PROGRESS KEZ_CONTROL_PROGRESS_ID
#define IDC_STATUS KEZ_CONTROL_STATUS_ID
