"""Names, addresses and the texts the user reads, written once for the tests, the demo and the
benchmark."""

UPDATER_EXE = "CorvexaVESKUpdate.exe"
APP_EXE = "corvexa_vesk.exe"
UPDATED_EXE = "CORVEXA_VESK_updated.exe"
# The folder's claim: a hidden file beside the updater while one works in the folder.
CLAIM_FILE = "CorvexaVESKUpdate.lock"
# What the stand-in application (tests/tools/fake_vesk) appends to on each start.
MARKER = "fake_vesk_started.txt"

VERSION_PATH = "/services/index.php/versao/listar?programa=VESK"
RELEASE_PATH = "/atualizacoes/corvexa_vesk.exe"
STATEMENT_PATH = RELEASE_PATH + ".sig"

# The update window and its labels.
WINDOW_CAPTION = "VESK - Atualizando o sistema"
LABEL1_TEXT = ("Foi encontrada uma atualização. O sistema será atualizado automaticamente, "
               "aguarde.")
STATUS_DOWNLOADING = "Baixando as atualizações"
STATUS_INSTALLING = "Atualizando a aplicação"

# The boxes: the version query's errors, the refusal of a key, the update's failures.
ERROR_BOX_CAPTION = "Corvexaveskupdate"
REFUSAL_CAPTION = "CorvexaVESKUpdate"
REFUSAL_TEXT = "Aplicativo não suportado."
FAILURE_CAPTION = "Error"
DOWNLOAD_FAILED = "Não foi possível baixar a atualização do VESK."
# A release redirected to https, which the transfer does not follow: said in the same box.
HTTPS_REDIRECT = DOWNLOAD_FAILED + "\n" + \
    "O servidor redirecionou o download para um endereço https, que o atualizador não segue."
NOT_AUTHENTIC = "A atualização do VESK não passou na verificação de autenticidade e foi descartada."
DELETE_FAILED = "Falha na atualização, verifique se o VESK esta aberto."
INSTALL_FAILED = ("Falha ao instalar a atualização do VESK. A nova versão foi mantida em "
                  "CORVEXA_VESK_updated.exe.")

# The version query's own error texts.
READ_TIMED_OUT = "Read timed out."
CONNECTION_RESET = "Socket Error # 10054\r\nConnection reset by peer."
CONNECTION_REFUSED = "Socket Error # 10061\r\nConnection refused."
CLOSED_GRACEFULLY = "Connection Closed Gracefully."
LINE_TOO_LONG = "Response line too long."
HEADER_TOO_LARGE = "Response header too large."
TOO_MANY_INTERIM = "Too many interim responses."
ANSWER_TOO_LARGE = "Response body too large."
REQUEST_TOO_SLOW = "Request timed out."
