/*
 * Keeps name=value pairs in a vector in insertion order; each public method takes the mutex and
 * then searches linearly through the private Find, which takes no lock itself.
 */
#include "app/filenamelist.h"

#include "app/strutils.h"

#include <algorithm>

std::vector<std::pair<QString, QString>>::iterator TFileNameList::Find(const QString& name)
{
    // Returns the first match; Set never adds a name that Find already matches, so at most one
    // line matches.
    return std::find_if(FLines.begin(), FLines.end(),
                        [&](const auto& line) { return AsciiSameText(line.first, name); });
}

void TFileNameList::Set(const QString& name, const QString& value)
{
    std::lock_guard lock(FMutex);
    auto it = Find(name);
    if (value.isEmpty()) {
        if (it != FLines.end())
            FLines.erase(it);
    } else if (it != FLines.end()) {
        it->second = value;
    } else {
        FLines.emplace_back(name, value);
    }
}

QString TFileNameList::Get(const QString& name) const
{
    std::lock_guard lock(FMutex);
    // The cast only lets Find be reused; the vector is not changed here.
    auto it = const_cast<TFileNameList*>(this)->Find(name);
    return it != FLines.end() ? it->second : QString();
}

QString TFileNameList::TakeIf(const QString& name, const std::function<bool(const QString&)>& accept)
{
    std::lock_guard lock(FMutex);
    auto it = Find(name);
    // The check runs under the lock, so no other thread can change or take the value between the
    // check and the erase.
    if (it == FLines.end() || !accept(it->second))
        return {};
    QString value = std::move(it->second);
    FLines.erase(it);
    return value;
}

int TFileNameList::Count() const
{
    std::lock_guard lock(FMutex);
    return static_cast<int>(FLines.size());
}
