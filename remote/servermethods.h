#pragma once

#include <QString>

// The methods callers reach over REST. Free of state.
class TServerMethods1 {
public:
    QString EchoString(const QString& Value) const;
    // The UTF-16 code units in reverse order (a surrogate pair comes back swapped).
    QString ReverseString(const QString& Value) const;
};
