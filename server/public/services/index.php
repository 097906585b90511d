<?php
// The version service, as the maker's server offers it:
//   GET /services/index.php/versao/listar?programa=KEY
// answers the latest version of the program KEY as text, with "Cache-Control: public,
// max-age=30" (a cache in front serves it for up to 30 s).
// VESK's version is the "version" line of the release statement the site serves
// (../atualizacoes/corvexa_vesk.exe.sig): the answer and the statement then change together,
// in the statement's one rename. The statement is read only when it is a plain file (a link
// there is not followed) of at most 1024 bytes, the most the updater takes; one that is there
// but unreadable, or without a version line, is answered 503.
// Other programs, and VESK while the site has no statement, are read on every request from
// versoes.txt, two folders above this script (beside public/, outside the document root): one
// "KEY VERSION" a line; blank lines and lines that start with "#" are ignored.
// Any other route, or a program that is not listed, gets a 404; a programa that is not one
// text (programa[]=1) a 400. Every failure is a short plain body the updater reads as one.
const STATEMENT_MAX_BYTES = 1024;
const VERSION_PATTERN = '/^(0|[1-9][0-9]{0,9})\.(0|[1-9][0-9]{0,9})\.(0|[1-9][0-9]{0,9})$/';

function fail(int $status, string $body): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=US-ASCII');
    echo $body;
    exit;
}

function not_found(): void
{
    http_response_code(404);
    header('Content-Type: text/html; charset=ISO-8859-1');
    echo '<html><body>Programa n&atilde;o encontrado</body></html>';
    exit;
}

// The statement's version: a version text, null when there is no statement, false when one
// stands there that cannot be read as the updater would.
function statement_version(string $path)
{
    $before = @lstat($path);
    if ($before === false) {
        return null;
    }
    if (($before['mode'] & 0170000) !== 0100000) {
        return false;  // a link, a folder, anything but a plain file
    }
    $file = @fopen($path, 'rb');
    if ($file === false) {
        return false;
    }
    // The file opened is the one looked at: a link put there meanwhile opens another.
    $opened = fstat($file);
    $bytes = fread($file, STATEMENT_MAX_BYTES + 1);
    fclose($file);
    if ($opened === false || $opened['dev'] !== $before['dev'] || $opened['ino'] !== $before['ino']
        || $bytes === false || strlen($bytes) > STATEMENT_MAX_BYTES) {
        return false;
    }
    if (preg_match('/^version ([^\n]*)$/m', $bytes, $found) !== 1
        || preg_match(VERSION_PATTERN, $found[1]) !== 1) {
        return false;
    }
    return $found[1];
}

$route = $_SERVER['PATH_INFO'] ?? '';
$programa = $_GET['programa'] ?? '';
if (!is_string($programa)) {
    fail(400, 'Bad request');
}
if ($route !== '/versao/listar') {
    not_found();
}

$version = null;
if ($programa === 'VESK') {
    $version = statement_version(dirname(__DIR__) . '/atualizacoes/corvexa_vesk.exe.sig');
    if ($version === false) {
        fail(503, 'No version');
    }
}
if ($version === null) {
    $lines = @file(dirname(__DIR__, 2) . '/versoes.txt', FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES);
    foreach ($lines ?: [] as $line) {
        if (str_starts_with(trim($line), '#')) {
            continue;
        }
        $fields = preg_split('/\s+/', trim($line));
        if (count($fields) === 2 && $fields[0] === $programa) {
            $version = $fields[1];
        }
    }
}
if ($version === null) {
    not_found();
}
header('Content-Type: text/html; charset=ISO-8859-1');
header('Cache-Control: public, max-age=30');
echo $version;
