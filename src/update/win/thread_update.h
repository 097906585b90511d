#pragma once
// The download worker.
#include "platform/thread.h"
#include "platform/toolkit.h"
#include "update/installation.h"
#include "update/win/release_transfer.h"

class TUpdateService;

// Runs the release transfer (RunTransfer) on its own thread, then Finalizar on the UI
// thread, waiting for it: the installation, with its status on the label it was handed.
class TThreadUpdate final : public TThread {
 public:
  explicit TThreadUpdate(UpdateJob job) : FJob(std::move(job)) {}

  TUpdateService* UpdateService() const { return FUpdateService; }
  void UpdateService(TUpdateService* value) { FUpdateService = value; }
  // The window's status label, as the progress object gets the bar; null shows nothing.
  TLabel* Status() const { return FStatus; }
  void Status(TLabel* value) { FStatus = value; }

 protected:
  void Execute() override;

 private:
  void Finalizar();
  const UpdateJob FJob;
  TUpdateService* FUpdateService = nullptr;  // not counted
  TLabel* FStatus = nullptr;                 // touched on the UI thread only
  TransferOutcome FOutcome;  // written by RunTransfer, read by Finalizar
};
