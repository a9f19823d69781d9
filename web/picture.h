#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

struct FIBITMAP;

// A decoded picture (FreeImage bitmap) with one owner; empty when loading failed.
class TPicture {
public:
    TPicture() = default;
    explicit TPicture(FIBITMAP* bitmap) : FBitmap(bitmap) {}
    ~TPicture();
    TPicture(TPicture&& other) noexcept : FBitmap(other.FBitmap) { other.FBitmap = nullptr; }
    TPicture& operator=(TPicture&& other) noexcept;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    FIBITMAP* Bitmap() const { return FBitmap; }
    bool Empty() const { return FBitmap == nullptr; }
    int32_t Width() const;
    int32_t Height() const;
    int BitsPerPixel() const;

private:
    FIBITMAP* FBitmap = nullptr;
};

// Binds the codec library; false when JPEG cannot be both read and written.
bool InitialisePictureCodecs(QString* reason);

struct TLoadOptions {
    // The height the picture will be scaled to, 0 when it is not. A JPEG at least
    // twice as high may be decoded at 1/2, 1/4 or 1/8 of its size (the smallest that
    // stays at least this high) instead of in full.
    int32_t TargetHeight = 0;
    // A frame claiming more pixels than this is not decoded at all.
    int64_t MaxPixels = 100000000;
    // Turns a JPEG upright by its EXIF orientation (all eight); the sizes below and
    // the target height then speak of the upright picture.
    bool ExifRotate = false;
};

struct TLoadedPicture {
    TPicture Picture;        // empty when the file could not or may not be decoded
    int32_t StoredWidth = 0;   // the size in the file (upright, when turned), before any scaled decode
    int32_t StoredHeight = 0;
    int Scale = 1;           // the picture holds the stored size divided by this
    QString Refusal;         // why a readable picture was not decoded, for the log
};

// Decodes the file with the codec its extension names (without regard to case; the
// content is not sniffed). Only regular files are read. Every failure gives an empty
// picture. The picture keeps no metadata; its pixels stay in stored order unless
// `ExifRotate` asks for the upright picture.
TLoadedPicture LoadPicture(const QString& fileName, const TLoadOptions& options = {});

// The divisor (1, 2, 4 or 8) a picture of this format and size is decoded with for
// the given target height.
int DecodeScale(int format, int32_t width, int32_t height, unsigned bitsPerPixel, int32_t targetHeight);

// Scales to the given size keeping format, palette and resolution: area averaging
// for 24-bit pictures of more than 1024 pixels, nearest neighbour otherwise. Raises
// "Out of resources" when the size is below one pixel.
// For a picture decoded at a reduced scale, `extentX` and `extentY` give how many of
// its pixels the stored picture covers (stored size / scale, a partial block counting
// as part of a pixel); 0 for the whole picture.
TPicture ResizePicture(const TPicture& source, int32_t width, int32_t height, double extentX = 0, double extentY = 0);

// Encodes with the codec the file name's extension selects. JPEG: quality 80,
// baseline, standard Huffman tables, 4:2:0, JFIF with the picture's resolution and
// nothing else; pictures neither 8-bit grey nor 24-bit are made 24-bit first.
QByteArray EncodePicture(const TPicture& picture, const QString& fileName);
