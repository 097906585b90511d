/*
 * Builds an UpdateRun from the descriptor, folder, host setting and installed version, filling in
 * the server addresses and the two executable paths.
 */
#include "update/update_run.h"

#include <utility>

#include "base/paths.h"

UpdateRun::UpdateRun() = default;
UpdateRun::UpdateRun(const UpdateRun&) = default;
UpdateRun::UpdateRun(UpdateRun&&) noexcept = default;
UpdateRun& UpdateRun::operator=(const UpdateRun&) = default;
UpdateRun& UpdateRun::operator=(UpdateRun&&) noexcept = default;
UpdateRun::~UpdateRun() = default;

UpdateRun MakeUpdateRun(const TAplicativo& app, std::wstring folder, std::string_view hostSetting,
                        std::wstring installedVersion, std::string_view redirectHosts) {
  UpdateRun run;
  run.app = app;
  run.addresses = UpdateServerAddresses(hostSetting, app, redirectHosts);
  // Both paths are joined before `folder` is moved into the run, since it is empty afterwards.
  run.exe = JoinPath(folder, app.Exe);
  run.download = JoinPath(folder, app.UpdatedExe);
  run.folder = std::move(folder);
  run.installedVersion = std::move(installedVersion);
  return run;
}
