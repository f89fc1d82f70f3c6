#pragma once
#include <QByteArray>
#include <QString>

// Whether a downloaded self-update may be run: it runs code from the patch server.

// True when `signatureHex` (128 hex digits, surrounding whitespace allowed) is a valid detached
// Ed25519 signature of `message` under the raw 32-byte `publicKey`.
bool verify_update_signature(const QByteArray& publicKey, const QByteArray& message,
                             const QString& signatureHex);
