#pragma once
// What the update shows while it runs: the download's progress and the installation's
// status. The window implements it; the progress object, the worker and the installation's
// host hold it and know nothing of the window's controls.
#include <string>

// Called on the UI thread only. Work handed to the UI thread for a view runs there, in
// order, until the message loop ends; the implementation decides what to do when its
// window is gone by then (nothing).
class UpdateView {
 public:
  // The bar's maximum, then its position, as ScaleProgress gives them.
  virtual void ShowProgress(int position, int maximum) = 0;
  // The status line's text.
  virtual void ShowStatus(const std::wstring& text) = 0;

 protected:
  ~UpdateView() = default;  // never destroyed through this interface
};
