#pragma once
// What the update shows while it runs: the download's progress and the installation's
// status. The window implements it; the progress object, the worker and the installation's
// host hold it and know nothing of the window's controls.
#include <string>

// Called on the UI thread only, in the order of the reports. Callers on other threads hand
// each call over on the ordered path to the UI thread (QueueOnUiThread, Synchronize), which
// drops whatever still waits when the message loop ends: a view lives until the loop has
// ended, and shows nothing once its window is gone (closed while the update ran).
class UpdateView {
 public:
  // One progress report, as ScaleProgress gives it; the maximum is taken first.
  virtual void ShowProgress(int position, int maximum) = 0;
  // The status line's text.
  virtual void ShowStatus(const std::wstring& text) = 0;

 protected:
  ~UpdateView() = default;  // never destroyed through this interface
};
