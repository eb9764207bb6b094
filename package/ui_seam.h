// The one way the loaders and the upgrade engine reach the user. The Qt dialog
// carries every call out on the window's thread (a message box blocks the
// caller until it is dismissed); the CLI draws on a terminal; tests record.
#pragma once

#include <string>

namespace kez {

// Every box is top-most, has only an OK button and no icon; what varies is
// carried here.
struct UiMessage {
  std::string text;      // UTF-8
  std::string caption;   // "Error", "Info" or "KEZ_IAPTOOL"
  bool ownedByDialog = true;   // false: the box has no owner
  bool englishButtons = false; // shown with language 1033 for the system's button texts
};

enum class ProgressMode { Restart, Finish };

// Bitmap ids of the Start button's up picture.
inline constexpr int kStartReadyBitmap = 156;
inline constexpr int kStartBlockedBitmap = 144;

class UiSeam {
 public:
  virtual ~UiSeam() = default;
  virtual void ShowMessage(const UiMessage& message) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetStartButton(int bitmap, bool enabled) = 0;
  // Both modes stop the progress timer first; Restart sets the position and
  // starts the timer again, Finish sets the position and leaves it stopped.
  virtual void SetProgress(ProgressMode mode, int position) = 0;
  virtual void StopProgressTimer() = 0;
};

}  // namespace kez
