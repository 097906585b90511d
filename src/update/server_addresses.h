#pragma once
// Every address of the update server, made from the one host setting (UPDATE_SERVER_HOST:
// "host" or "host:port") and the application descriptor:
//  - the version query: GET "/services/index.php/versao/listar?programa=" + Nome in UTF-8;
//  - the release statement: GET "/atualizacoes/" + Exe + ".sig", Exe narrowed to ASCII
//    (NarrowAscii), through our own client like the query;
//  - the release: GET "/atualizacoes/" + Exe, Exe narrowed to ASCII, through our own client
//    too; and "http://" + the setting + "/atualizacoes/" + Exe, the full address under which
//    the system's internet cache keeps it;
//  - the release under the name its bytes never change: the release's folder (the release
//    target up to its last '/') + "sha256/" + its SHA-256 in lowercase hex + ".exe";
//  - the patch from one release to another: the folder + "delta/" + the old's hex + "-" + the
//    new's hex + ".bsdiff".
#include <cstdint>
#include <string>
#include <string_view>

#include "update/aplicativo.h"
#include "update/signature_format.h"

// Where the update server is: "host" (port 80) or "host:port" (test builds).
struct ServerAddress {
  std::string host;  // what to connect to
  uint16_t port = 80;
  std::string hostHeader;  // the Host header: the setting as given ("host" or "host:port")
};
// "host", "host:port", "[IPv6]" or "[IPv6]:port", the port 1..65535 in decimal; anything
// else throws Error(InvalidServerAddressText(the setting)).
ServerAddress ParseServerAddress(std::string_view authority);

struct ServerAddresses {
  ServerAddress server;       // where the query and the statement are asked for
  std::string versionQuery;   // request target of the version query
  std::string statement;      // request target of the release statement
  std::string releaseTarget;  // request target of the executable
  std::wstring release;       // the executable's address, for the system's cache
};

// Throws Error(InvalidServerAddressText(...)) as ParseServerAddress does.
ServerAddresses UpdateServerAddresses(std::string_view hostSetting, const TAplicativo& app);

// Lowercase hex of a digest.
std::string Sha256Hex(const Sha256Digest& digest);
std::string ContentAddressedTarget(const ServerAddresses& addresses, const Sha256Digest& release);
std::string PatchTarget(const ServerAddresses& addresses, const Sha256Digest& installed,
                        const Sha256Digest& release);
