#include "update/server_addresses.h"

#include "update/text.h"

ServerAddresses UpdateServerAddresses(std::string_view hostSetting, const TAplicativo& app) {
  ServerAddresses addresses;
  addresses.server = ParseServerAddress(hostSetting);
  addresses.versionQuery = "/services/index.php/versao/listar?programa=" + Utf8(app.Nome);
  addresses.statement = "/atualizacoes/" + NarrowAscii(app.Exe) + ".sig";
  addresses.release = L"http://" + WidenAscii(hostSetting) + L"/atualizacoes/" + app.Exe;
  return addresses;
}
