/*
 * Checks a detached Ed25519 signature with libsodium, answering false for malformed input as for a
 * wrong signature.
 */
#include "patcher/update_auth.h"

#include <sodium.h>

#include <cctype>

bool verify_update_signature(const QByteArray& publicKey, const QByteArray& message,
                             const QString& signatureHex) {
    if (sodium_init() < 0) return false;
    // libsodium takes bare pointers and reads fixed lengths from them, so key and signature sizes
    // must be right beforehand.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    const QByteArray hex = signatureHex.trimmed().toLatin1();
    // fromHex skips invalid characters silently, so check the shape first.
    if (hex.size() != 2 * crypto_sign_BYTES) return false;
    // Characters outside Latin-1 have become question marks by now and fail here too.
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const QByteArray signature = QByteArray::fromHex(hex);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}
