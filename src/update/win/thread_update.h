#pragma once
// The download worker.
#include "platform/thread.h"
#include "update/installation.h"
#include "update/win/release_transfer.h"

class TUpdateService;
class UpdateView;

// Runs the release transfer (RunTransfer) on its own thread, then Finalizar on the UI
// thread, waiting for it: the installation, with its status shown by the view it was handed.
class TThreadUpdate final : public TThread {
 public:
  explicit TThreadUpdate(UpdateJob job) : job_(std::move(job)) {}

  TUpdateService* UpdateService() const { return FUpdateService; }
  void UpdateService(TUpdateService* value) { FUpdateService = value; }
  // Where the installation's status goes, as the progress object's values do; null shows
  // nothing.
  UpdateView* View() const { return view_; }
  void View(UpdateView* value) { view_ = value; }

 protected:
  void Execute() override;

 private:
  void Finalizar();
  const UpdateJob job_;
  TUpdateService* FUpdateService = nullptr;  // not counted
  UpdateView* view_ = nullptr;               // called on the UI thread only
  TransferOutcome outcome_;                  // written by RunTransfer, read by Finalizar
};
