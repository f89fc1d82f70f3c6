#pragma once
// Signs a release's manifest the way the operator's tool does, with a secret key file that
// `patchtool keygen` wrote: for tests that need a manifest no publish would write (expired,
// edited by whoever holds the key).
#include <sodium.h>

#include <QByteArray>
#include <QString>

#include "test_support.h"

// Writes `manifest` and its one-line signature file into the release folder `dir`.
inline void sign_manifest_with(const QString& keyFile, const QString& dir, const QByteArray& manifest) {
    const QByteArray seed = QByteArray::fromHex(read_file(keyFile).trimmed().split('\n').last());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) return;
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.constData()));
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(manifest.constData()),
                         static_cast<unsigned long long>(manifest.size()), sk);
    write_file(dir + "/patchlist.manifest", manifest);
    write_file(dir + "/patchlist.manifest.sig", signature.toHex() + "\n");
}
