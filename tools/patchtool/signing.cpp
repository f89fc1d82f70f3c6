/*
 * Makes, stores and loads Ed25519 keys and signs messages with them, through libsodium. On disk
 * the secret is the 32-byte seed in hex; load_secret_key expands it to the 64 raw bytes that
 * sign_hex needs, so the digits of a KeyPair cannot be handed to sign_hex directly. Both loaders
 * let key_kind tell the two kinds of file apart, then decode strictly with from_hex. libsodium
 * must be initialised through sodium_ready before the rest is used.
 */
#include "signing.h"

#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace {

// sodium_bin2hex also writes a closing zero, so 32 bytes need room for 65 characters; the zero is
// dropped again, leaving 64.
std::string to_hex(const unsigned char* data, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

// Accepts exactly `size` bytes of hex and nothing else. Given an end pointer, sodium_hex2bin stops
// at the first non-hex character and still returns 0, so the end must be compared too; 62 digits
// decode to 31 bytes and fail the size test.
bool from_hex(const std::string& hex, unsigned char* out, std::size_t size) {
    std::size_t written = 0;
    const char* end = nullptr;
    return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, &end) == 0 &&
           written == size && end == hex.data() + hex.size();
}

std::string trimmed(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

bool read_text(const std::string& path, std::string* text) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

enum class KeyKind { Secret, Public, Unknown };

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What a key file holds and its hex digits: from its first line, or, for a file of bare hex,
// from its extension.
KeyKind key_kind(const std::string& path, const std::string& text, std::string* hex) {
    const std::size_t lineEnd = text.find('\n');
    // Trimming also drops a "\r", so a key file saved with CRLF line ends still matches its
    // header.
    const std::string first = trimmed(text.substr(0, lineEnd));
    if (first == SECRET_KEY_HEADER || first == PUBLIC_KEY_HEADER) {
        *hex = lineEnd == std::string::npos ? std::string() : trimmed(text.substr(lineEnd + 1));
        return first == SECRET_KEY_HEADER ? KeyKind::Secret : KeyKind::Public;
    }
    *hex = trimmed(text);
    // Unknown is no refusal: the loaders turn away only the wrong known kind and leave the rest to
    // from_hex.
    return ends_with(path, ".key")   ? KeyKind::Secret
           : ends_with(path, ".pub") ? KeyKind::Public
                                     : KeyKind::Unknown;
}

}  // namespace

bool sodium_ready() {
    return sodium_init() >= 0;
}

KeyPair generate_key_pair() {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char seed[crypto_sign_SEEDBYTES];
    // Only the seed is kept, since the secret key can be derived from it again at load time.
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    KeyPair keys{to_hex(pk, sizeof pk), to_hex(seed, sizeof seed)};
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    return keys;
}

bool write_key_pair(const std::string& name, const KeyPair& keys, std::string* error) {
    const std::string secretPath = name + ".key";
    // Created, never replaced, readable by its owner alone (Windows too: an access list of one).
    const std::string secretText = std::string(SECRET_KEY_HEADER) + "\n" + keys.secretHex + "\n";
    // The secret goes first: if NAME.key is refused, an existing NAME.pub has not been truncated
    // yet.
    if (!platform::create_private_file(secretPath, secretText, error)) return false;
    std::ofstream pub(std::filesystem::u8path(name + ".pub"), std::ios::binary | std::ios::trunc);
    pub << PUBLIC_KEY_HEADER << "\n" << keys.publicHex << "\n";
    // Flushing brings a write error out here instead of losing it in the destructor; a failed open
    // is caught by the same test.
    if (!pub.flush()) {
        *error = "cannot write " + name + ".pub";
        return false;
    }
    return true;
}

bool load_secret_key(const std::string& path, std::string* secret, std::string* error) {
    std::string text;
    if (!read_text(path, &text)) {
        *error = "cannot read key file " + path;
        return false;
    }
    std::string hex;
    if (key_kind(path, text, &hex) == KeyKind::Public) {
        *error = path +
                 " is a public key; signing needs the secret key file (NAME.key, written by "
                 "'patchtool keygen' beside NAME.pub)";
        return false;
    }
    unsigned char seed[crypto_sign_SEEDBYTES];
    if (!from_hex(hex, seed, sizeof seed)) {
        *error = path + " is not a secret key written by 'patchtool keygen' (NAME.key)";
        return false;
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The call fills in the public half as well; only the 64-byte secret key is handed on.
    crypto_sign_seed_keypair(pk, sk, seed);
    secret->assign(reinterpret_cast<const char*>(sk), sizeof sk);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    return true;
}

bool load_public_key(const std::string& pathOrHex, std::string* publicKey, std::string* error) {
    // The argument itself is the fallback: if no file of that name can be read, `hex` keeps it and
    // it is decoded as digits.
    std::string text, hex = pathOrHex;
    if (read_text(pathOrHex, &text) && key_kind(pathOrHex, text, &hex) == KeyKind::Secret) {
        *error = pathOrHex +
                 " is a secret key; checking needs the public key file (NAME.pub, written by "
                 "'patchtool keygen' beside NAME.key) or its 64 hex digits";
        return false;
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    if (!from_hex(hex, pk, sizeof pk)) {
        *error = pathOrHex + " is neither a readable .pub file nor a public key of 64 hex digits";
        return false;
    }
    publicKey->assign(reinterpret_cast<const char*>(pk), sizeof pk);
    return true;
}

std::string sign_hex(const std::string& secret, const std::string& message) {
    // `secret` must hold the 64 raw bytes from load_secret_key; its length is not checked here. A
    // signature has a fixed 64 bytes, so no length is asked for.
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret.data()));
    return to_hex(sig, sizeof sig);
}
