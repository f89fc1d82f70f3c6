/*
 * Checks verify_update_signature against detached libsodium signatures made with key pairs
 * generated afresh on each run. Keys makes a pair and signs with its secret half. The test then
 * walks a table whose rows vary the key, the message or the hex text of the signature, each
 * stating whether verification must pass.
 */
#include "patcher/update_auth.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

struct Keys {
    QByteArray publicKey{crypto_sign_PUBLICKEYBYTES, '\0'};
    QByteArray secretKey{crypto_sign_SECRETKEYBYTES, '\0'};
    Keys() {
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                            reinterpret_cast<unsigned char*>(secretKey.data()));
    }
    QString sign(const QByteArray& message) const {
        // A detached signature has a fixed 64 bytes, so its length is not asked for. As hex that
        // makes 128 digits, so good.left(126) below is exactly one byte short.
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
        return QString::fromLatin1(sig.toHex());
    }
};

TEST(UpdateSignature, OnlyTheSignedBytesUnderTheRightKeyPass) {
    // A second initialisation gives 1, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    const Keys keys, other;
    const QByteArray message = "new launcher bytes";
    const QString good = keys.sign(message);
    QString flipped = good;
    // Swaps in a digit that surely differs, so the text stays hex of full length and only the
    // signature's value is wrong.
    flipped[10] = flipped[10] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');

    struct Case {
        const char* label;
        QByteArray key;
        QByteArray message;
        QString signature;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"good", keys.publicKey, message, good, true},
        {"surrounding whitespace and newline", keys.publicKey, message, "  " + good + "\r\n", true},
        {"upper-case hex", keys.publicKey, message, good.toUpper(), true},
        {"other message", keys.publicKey, message + "!", good, false},
        {"other key", other.publicKey, message, good, false},
        {"one digit changed", keys.publicKey, message, flipped, false},
        {"signature of other bytes", keys.publicKey, message, keys.sign("something else"), false},
        {"too short", keys.publicKey, message, good.left(126), false},
        // QByteArray::fromHex skips what is not hex; the shape must be checked first.
        {"junk inside", keys.publicKey, message, good.left(64) + "zz" + good.mid(64), false},
        {"empty", keys.publicKey, message, "", false},
        {"key of wrong size", keys.publicKey.left(31), message, good, false},
        {"no key", QByteArray(), message, good, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_update_signature(c.key, c.message, c.signature), c.valid) << c.label;
}

}  // namespace
