#pragma once

#include <QString>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Slide number to file name, handed from a slide's overlay request to its image
// request. Ordered name=value lines, names compared without regard to case. Safe to
// use from any thread.
class TFileNameList {
public:
    // An empty value removes the line.
    void Set(const QString& name, const QString& value);
    QString Get(const QString& name) const;
    // Gets and removes the line in one step, but only when `accept` agrees to the
    // value; otherwise the line stays and the empty text is returned.
    QString TakeIf(const QString& name, const std::function<bool(const QString&)>& accept);
    int Count() const;

private:
    std::vector<std::pair<QString, QString>>::iterator Find(const QString& name);

    mutable std::mutex FMutex;
    std::vector<std::pair<QString, QString>> FLines;
};
