/*
 * Loads a picture file and encodes it to bytes, optionally scaled to a requested height rh. The
 * width is kept in proportion to the stored size. A missing file or a directory leaves the stream
 * empty, and the loader's refusal is kept.
 */
#include "web/mymemorystream.h"

#include "web/picture.h"

#include <QFileInfo>

// Multiplies in unsigned 32 bits, then divides by the height. For example, rh 200 with a stored
// 3000×2000 gives 600000 / 2000 = 300.
int32_t TMyMemoryStream::TargetWidth(int32_t rh, int32_t width, int32_t height)
{
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(rh) * static_cast<uint32_t>(width));
    return product / height;
}

TMyMemoryStream::TMyMemoryStream(const QString& FileName, bool DoResize, int32_t rh, bool ScaledDecode, bool ExifRotate,
                                 bool ShrinkOnly)
{
    const QFileInfo file(FileName);
    if (!file.exists() || file.isDir())
        return;
    TLoadOptions options;
    options.ExifRotate = ExifRotate;
    // The loader is asked for a reduced decode only when the picture is being resized and scaled
    // decoding is allowed.
    if (DoResize && ScaledDecode)
        options.TargetHeight = rh;
    TLoadedPicture loaded = LoadPicture(FileName, options);
    FRefusal = loaded.Refusal;
    TPicture& picture = loaded.Picture;
    // ShrinkOnly never enlarges: with rh 600 and a stored height of 400, the picture stays at its
    // stored size.
    if (ShrinkOnly && loaded.StoredHeight <= rh)
        DoResize = false;
    // The target width comes from the stored size, not the decoded one, and the source size passed
    // along is the stored size divided by the loader's Scale.
    if (!picture.Empty() && picture.Width() > 0 && picture.Height() > 0 && DoResize)
        picture = ResizePicture(picture, TargetWidth(rh, loaded.StoredWidth, loaded.StoredHeight), rh,
                                double(loaded.StoredWidth) / loaded.Scale, double(loaded.StoredHeight) / loaded.Scale);
    // The fallback picture is empty and writes nothing.
    if (!picture.Empty() && picture.Width() > 0 && picture.Height() > 0)
        FData = EncodePicture(picture, FileName);
}
