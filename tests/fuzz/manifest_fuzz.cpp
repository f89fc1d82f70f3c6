// Invariant: a manifest that parses writes back to one that parses the same, and a release is
// accepted only with the signature of its exact bytes and with the very list it signs.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patcher/release/manifest.h"

namespace {

bool same(const SignedFile& a, const SignedFile& b) {
    return a.sha256 == b.sha256 && a.size == b.size;
}

bool same(const Manifest& a, const Manifest& b) {
    if (a.project != b.project || a.release != b.release || a.expires != b.expires || !same(a.list, b.list) ||
        a.version != b.version || a.launcher.has_value() != b.launcher.has_value() ||
        a.script.has_value() != b.script.has_value() || a.files.size() != b.files.size())
        return false;
    if (a.launcher && !same(*a.launcher, *b.launcher)) return false;
    if (a.script && !same(*a.script, *b.script)) return false;
    for (auto it = a.files.cbegin(); it != a.files.cend(); ++it)
        if (!b.files.contains(it.key()) || !same(it.value(), b.files.value(it.key()))) return false;
    return true;
}

struct Key {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Key() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        crypto_sign_seed_keypair(pk, sk, seed);
    }
};

}  // namespace

// The input is the manifest, the signature file's other lines and the patch list, in that order,
// separated by NUL bytes. The signature of the manifest's exact bytes under the fixed key is
// added to the signature file unless its lines start with '!'.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Key key;
    const QList<QByteArray> parts =
        QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)).split('\0');
    const QByteArray manifest = parts.value(0);
    QByteArray signatures = parts.value(1);
    const QByteArray list = parts.value(2);

    QString error;
    const std::optional<Manifest> parsed = parse_manifest(manifest, &error);
    if (parsed) {
        QString again;
        const std::optional<Manifest> reread = parse_manifest(format_manifest(*parsed), &again);
        if (!reread || !same(*parsed, *reread)) std::abort();
    } else if (error.isEmpty()) {
        std::abort();
    }

    const bool signs = !signatures.startsWith('!');
    if (signs) {
        QByteArray signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(manifest.constData()),
                             static_cast<unsigned long long>(manifest.size()), key.sk);
        signatures += '\n' + signature.toHex() + '\n';
    }
    const QByteArray publicKey(reinterpret_cast<const char*>(key.pk), crypto_sign_PUBLICKEYBYTES);
    int signedBy = -1;
    const std::optional<Manifest> accepted =
        verify_release({QByteArray(32, 'x'), publicKey}, manifest, signatures, list, &error, &signedBy);
    if (!accepted) return 0;
    if (!signs || signedBy != 1 || !parsed || !same(*parsed, *accepted) ||
        accepted->list.size != list.size() || accepted->list.sha256 != sha256_of(list))
        std::abort();
    return 0;
}
