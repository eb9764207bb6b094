// Resource numbers of the Windows window (shared by the resource script and
// the C++ sources; the numbers are also those of app/dialog_core.h).
#pragma once

#define IDD_KEZ_IAPTOOL_DIALOG 102
#define IDB_BACKGROUND 133
#define IDR_MAINFRAME 136
#define IDB_START_PRESSED 142
#define IDB_START_BLOCKED 144
#define IDB_CLOSE_PRESSED 145
#define IDB_CLOSE_UP 146
#define IDB_START_READY 156
#define IDC_START 1000
#define IDC_CLOSE 1001
#define IDC_PROGRESS 1002
#define IDC_STATUS 1003
