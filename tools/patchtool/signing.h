#pragma once
#include <string>

// Ed25519 keys and the detached signature of a release's manifest. Keys and signatures travel as hex
// text: the public key is what the build's <PROJECT>_UPDATE_KEY cache variable takes.

// A key file's first line says what it holds, the hex digits follow on the second: a public key
// given where the secret one is wanted (both are 64 hex digits) is refused by name. Files of
// bare hex, as written before, still read; their extension (.key, .pub) tells the kind then.
inline const char* const SECRET_KEY_HEADER = "patchtool Ed25519 secret key";
inline const char* const PUBLIC_KEY_HEADER = "patchtool Ed25519 public key";

struct KeyPair {
    std::string publicHex;  // 64 hex digits
    std::string secretHex;  // 64 hex digits: the 32-byte seed
};

bool sodium_ready();
KeyPair generate_key_pair();
// Writes NAME.key (secret, mode 0600, never overwritten) and NAME.pub. False with `error` set.
bool write_key_pair(const std::string& name, const KeyPair& keys, std::string* error);

// Reads a secret key file written by write_key_pair; refuses a public one.
bool load_secret_key(const std::string& path, std::string* secret, std::string* error);
// Accepts a public key file or the 64 hex digits themselves; refuses a secret key file.
bool load_public_key(const std::string& pathOrHex, std::string* publicKey, std::string* error);

// The detached signature of `message`, as 128 hex digits.
std::string sign_hex(const std::string& secret, const std::string& message);
