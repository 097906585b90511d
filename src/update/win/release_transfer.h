#pragma once
// The worker's part before the installation: the release statement, its check, then the
// executable.
#include <memory>
#include <string>
#include <vector>

#include "update/installation.h"
#include "update/signature_format.h"
#include "update/update_run.h"

class TUpdateService;

// Everything the worker uses, copied on the UI thread before it starts: it reads no global
// while it runs, as the program's statics may be destroyed after a close while it is still
// in the transfer.
struct UpdateJob {
  UpdateRun run;               // the descriptor, the folder and its paths, the addresses
  std::wstring versionAnswer;  // the answer that started the update
  std::vector<EcPoint> keys;   // the release keys
};

// The release sequence (update/release_sequence.h) on Windows: the statement and its check,
// a second look where a publication is under way, then the patch or the whole file into
// UpdatedExe, created new, with `service` reporting progress, stopped past the announced
// size. Each result goes into `outcome` as soon as it is known, so that an exception later on
// leaves what was already decided; the file, open, goes with it. `service` holds a counted
// reference of the transfer's while it runs, and is destroyed by the last Release as before.
void RunTransfer(const UpdateJob& job, TUpdateService* service, TransferOutcome& outcome);
