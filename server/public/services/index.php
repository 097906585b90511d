<?php
// The version service, as the maker's server offers it:
//   GET /services/index.php/versao/listar?programa=KEY
// answers the latest version of the program KEY as text. The versions are read on every
// request from versoes.txt, two folders above this script (beside public/, outside the
// document root): one "KEY VERSION" a line; blank lines and lines that start with "#" are
// ignored. scripts/publish-release.sh changes VESK's line last, once the release's files are
// in place. Any other route, or a program that is not listed, gets a 404.
$route = $_SERVER['PATH_INFO'] ?? '';
$programa = $_GET['programa'] ?? '';

$versions = [];
$lines = @file(dirname(__DIR__, 2) . '/versoes.txt', FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES);
foreach ($lines ?: [] as $line) {
    if (str_starts_with(trim($line), '#')) {
        continue;
    }
    $fields = preg_split('/\s+/', trim($line));
    if (count($fields) === 2) {
        $versions[$fields[0]] = $fields[1];
    }
}

header('Content-Type: text/html; charset=ISO-8859-1');
if ($route !== '/versao/listar' || !array_key_exists($programa, $versions)) {
    http_response_code(404);
    echo '<html><body>Programa n&atilde;o encontrado</body></html>';
    exit;
}
echo $versions[$programa];
