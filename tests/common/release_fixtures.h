#pragma once
// A release made with tools/release/sign-release.sh and throwaway P-256 keys whose private halves
// were not kept:
//   tools/release/sign-release.sh key-c.pem pub-c.pem corvexa_vesk.exe 2.2.0   (kSmall as the file)
// and the same with key D.

constexpr char kSmall[] = "CorvexaVESK release fixture\n";

constexpr char kKeyC[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEggrtarVTSEeqQpQ2UOdoO07Hd9Zt\n"
    "3zUOOxFk8mhSDpQd1cmYRJQjVrdq3FXywxOwCROBE18Sl3jH0bXOeH7PuQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kKeyD[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERpoZPz2yCb4Bn4FKairniHyhDzzH\n"
    "iArCAPhACNRCmf5gGQFA7j9ZDCLFe2hKugbag154ycunRZrHIl6Brl1tuA==\n"
    "-----END PUBLIC KEY-----\n";
// The statements sign-release.sh wrote for kSmall as version 2.2.0, with key C and key D.
constexpr char kStatementByC[] =
    "vesk-release-statement 1\n"
    "app VESK\n"
    "version 2.2.0\n"
    "size 28\n"
    "sha256 bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561\n"
    "signature "
    "MEQCICbqiAzvaDLiyORHnTlqnP2PNu3hCOIDKxID4SWlWyrsAiBTqWk/"
    "rXdx2aOeUrFS5L5RYveM8wlr3Ez9N01YEo8ISA==\n";
constexpr char kStatementByD[] =
    "vesk-release-statement 1\n"
    "app VESK\n"
    "version 2.2.0\n"
    "size 28\n"
    "sha256 bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561\n"
    "signature "
    "MEQCIGKxFFNcSADgCUCge46oFanEd95Se2399H8v/"
    "6iR2XMBAiBjGd5NWN7c21RBF5lsdIdLyrTVBzTXbY6AcCeZyus+BA==\n";
