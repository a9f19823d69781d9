/*
 * Both methods answer from their argument alone and keep no state between calls.
 */
#include "remote/servermethods.h"

#include <algorithm>

QString TServerMethods1::EchoString(const QString& Value) const
{
    return Value;
}

QString TServerMethods1::ReverseString(const QString& Value) const
{
    QString reversed = Value;
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}
