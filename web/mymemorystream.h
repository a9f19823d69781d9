#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The body of a slide image: the file decoded, scaled to height `rh` when asked, and
// encoded again, all while the stream is constructed. A file that is missing or does
// not decode gives an empty body; a failed resize or encoding raises.
class TMyMemoryStream {
public:
    TMyMemoryStream(const QString& FileName, bool DoResize, int32_t rh);

    const QByteArray& Data() const { return FData; }
    QByteArray Take() { return std::move(FData); }

    // Width of a picture scaled to height rh: rh * w / h in 32-bit signed arithmetic.
    static int32_t TargetWidth(int32_t rh, int32_t width, int32_t height);

private:
    QByteArray FData;
    bool FBusy = false;
};
