#pragma once
// What one run of the updater works with, made once where the run starts (the key accepted,
// the folder read) and handed on to the window, the worker and the installation, which take
// their paths and addresses from it and build none of them again.
#include <string>
#include <string_view>

#include "update/aplicativo.h"
#include "update/server_addresses.h"

struct UpdateRun {
  // Out of line: the run is copied and moved in a few places, each then one call rather than
  // a dozen strings' worth of inline code.
  UpdateRun();
  UpdateRun(const UpdateRun&);
  UpdateRun(UpdateRun&&) noexcept;
  UpdateRun& operator=(const UpdateRun&);
  UpdateRun& operator=(UpdateRun&&) noexcept;
  ~UpdateRun();

  TAplicativo app;                // the descriptor of the application being updated
  std::wstring folder;            // the application folder
  std::wstring exe;               // folder\Exe: the installed executable
  std::wstring download;          // folder\UpdatedExe: where the download is stored
  ServerAddresses addresses;      // every address of the update server
  std::wstring installedVersion;  // as given on the command line; empty when none was
};

// String work only, no file or system call, so that the silent path pays nothing for it.
// Throws Error("Invalid server address: ...") as UpdateServerAddresses does. `redirectHosts`
// is the build's UPDATE_REDIRECT_HOSTS.
UpdateRun MakeUpdateRun(const TAplicativo& app, std::wstring folder, std::string_view hostSetting,
                        std::wstring installedVersion, std::string_view redirectHosts = {});
