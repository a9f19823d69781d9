#pragma once

#include <QString>

// Passwords at rest: "pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>", with a
// random 16-byte salt. An empty password is kept as the empty text.
QString HashPassword(const QString& password, int iterations = 100000);

// Constant-time check of a password against such a value; false for a malformed one.
bool VerifyPassword(const QString& password, const QString& stored);
