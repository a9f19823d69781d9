/*
 * Hashes and checks passwords with PBKDF2-HMAC-SHA256 from OpenSSL. HashPassword draws a fresh
 * salt and joins the scheme, the iteration count, the salt and the hash into one $-separated text.
 * VerifyPassword splits that text back apart, derives again with the stored salt and count, and
 * compares the two results.
 */
#include "app/passwordhash.h"

#include "app/exception.h"

#include <QByteArray>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr int HashBytes = 32;

QByteArray Derive(const QString& password, const QByteArray& salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    QByteArray out(HashBytes, '\0');
    // Any return other than 1 from OpenSSL is a failure; it raises rather than handing back a
    // zero-filled hash.
    if (PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), HashBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw Exception(QStringLiteral("Password hashing failed"));
    return out;
}

}  // namespace

QString HashPassword(const QString& password, int iterations)
{
    if (password.isEmpty())
        return {};
    QByteArray salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        throw Exception(QStringLiteral("No random bytes for the password salt"));
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(Derive(password, salt, iterations).toBase64()));
}

bool VerifyPassword(const QString& password, const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    // Any other field count, such as one caused by a stray $, is malformed.
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    // The upper bound caps how much work a stored value can make one check cost.
    if (!ok || iterations < 1 || iterations > 10000000)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    // The hash must decode to exactly 32 bytes, since the comparison below reads that many from
    // both.
    if (salt.isEmpty() || expected.size() != HashBytes)
        return false;
    const QByteArray actual = Derive(password, salt, iterations);
    return CRYPTO_memcmp(actual.constData(), expected.constData(), HashBytes) == 0;
}
