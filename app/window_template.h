// The main window's template, stated once: its number, its size in dialog
// units and each control's number and rectangle (x, y, width, height in
// dialog units). C++ reads it through window_geometry.h, the Windows
// resource compiler through app/win32/resource.h, and
// scripts/ci_win32_window.sh reads the lines below as they stand: keep to
// "#define NAME value" lines, with plain numbers.
#pragma once

#define KEZ_DIALOG_TEMPLATE_ID 102
#define KEZ_DIALOG_WIDTH_DU 226
#define KEZ_DIALOG_HEIGHT_DU 114

#define KEZ_CONTROL_START_ID 1000
#define KEZ_CONTROL_START_RECT 87, 76, 50, 14
#define KEZ_CONTROL_CLOSE_ID 1001
#define KEZ_CONTROL_CLOSE_RECT 214, 2, 12, 11
#define KEZ_CONTROL_PROGRESS_ID 1002
#define KEZ_CONTROL_PROGRESS_RECT 21, 56, 188, 10
#define KEZ_CONTROL_STATUS_ID 1003
#define KEZ_CONTROL_STATUS_RECT 40, 32, 145, 17
