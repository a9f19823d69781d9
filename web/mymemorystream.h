#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The body of a slide image: the file decoded, scaled to height `rh` when asked, and
// encoded again, all while the stream is constructed. A file that is missing, does
// not decode or claims too many pixels gives an empty body; a failed resize or
// encoding raises. `ScaledDecode` lets a large JPEG be decoded nearer the size shown
// (false: always in full, for comparison).
class TMyMemoryStream {
public:
    // `ExifRotate`: the picture is turned upright by its EXIF orientation first.
    // `ShrinkOnly`: a picture no taller than rh is not scaled.
    TMyMemoryStream(const QString& FileName, bool DoResize, int32_t rh, bool ScaledDecode = true, bool ExifRotate = false,
                    bool ShrinkOnly = false);

    const QByteArray& Data() const { return FData; }
    QByteArray Take() { return std::move(FData); }
    // Why a readable picture was not decoded (for the log); empty otherwise.
    const QString& Refusal() const { return FRefusal; }

    // Width of a picture scaled to height rh: rh * w / h in 32-bit signed arithmetic.
    static int32_t TargetWidth(int32_t rh, int32_t width, int32_t height);

private:
    QByteArray FData;
    QString FRefusal;
};
