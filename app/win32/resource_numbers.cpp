// The resource script's artwork numbers are the ones the dialog core asks
// for; the template's come from app/window_template.h on both sides.
#include "dialog_core.h"
#include "resource.h"

namespace kez::win32 {

static_assert(IDB_BACKGROUND == kBackgroundBitmap);
static_assert(IDR_MAINFRAME == kAppIconId);
static_assert(IDB_START_PRESSED == kStartPressedBitmap);
static_assert(IDB_START_BLOCKED == kStartBlockedBitmap);
static_assert(IDB_CLOSE_PRESSED == kClosePressedBitmap);
static_assert(IDB_CLOSE_UP == kCloseUpBitmap);
static_assert(IDB_START_READY == kStartReadyBitmap);
static_assert(IDD_KEZ_IAPTOOL_DIALOG == kDialogTemplateId);
static_assert(IDC_START == kIdStart && IDC_CLOSE == kIdClose && IDC_PROGRESS == kIdProgress &&
              IDC_STATUS == kIdStatus);

}  // namespace kez::win32
