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

// Decodes the file with the codec its extension names (without regard to case; the
// content is not sniffed). Every failure gives an empty picture. The picture keeps no
// metadata and its pixels stay in stored order (EXIF orientation is ignored).
TPicture LoadPicture(const QString& fileName);

// Scales to the given size keeping format, palette and resolution: area averaging
// for 24-bit pictures of more than 1024 pixels, nearest neighbour otherwise. Raises
// "Out of resources" when the size is below one pixel.
TPicture ResizePicture(const TPicture& source, int32_t width, int32_t height);

// Encodes with the codec the file name's extension selects. JPEG: quality 80,
// baseline, standard Huffman tables, 4:2:0, JFIF with the picture's resolution and
// nothing else; pictures neither 8-bit grey nor 24-bit are made 24-bit first.
QByteArray EncodePicture(const TPicture& picture, const QString& fileName);
