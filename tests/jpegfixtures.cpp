/*
 * Makes and inspects JPEG test data, with FreeImage and by hand. MakeBitmap fills a FreeImage
 * bitmap from a pixel callback, with y counted from the top. PixelAt reads a pixel back in the
 * same 0xRRGGBB or grey form, and WriteJpeg saves such a bitmap as a JPEG file. InspectJpeg walks
 * a stream's marker segments up to the start of scan, and WithExifOrientation splices an APP1
 * segment in after SOI. ScaledStandardTable gives the quantisation tables expected at a given
 * quality, in the same zigzag order that InspectJpeg reports.
 */
#include "tests/jpegfixtures.h"

#include <QFile>

#include <FreeImage.h>

#include <algorithm>
#include <cstring>

FIBITMAP* MakeBitmap(int width, int height, int bpp, const std::function<unsigned(int x, int y)>& pixel)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, bpp);
    // An 8-bit bitmap indexes a palette; entry i is set to grey level i, so a pixel's index equals
    // its grey value.
    if (bpp == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(bitmap);
        for (int i = 0; i < 256; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
    for (int y = 0; y < height; ++y) {
        // FreeImage stores scan lines bottom-up, so row y from the top is scan line height - 1 -
        // y.
        BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const unsigned value = pixel(x, y);
            if (bpp == 8) {
                line[x] = static_cast<BYTE>(value);
            } else {
                // Any depth other than 8 is written as three bytes per pixel; the FI_RGBA_*
                // offsets put the red, green and blue bytes of 0xRRGGBB where FreeImage expects
                // them.
                line[3 * x + FI_RGBA_RED] = static_cast<BYTE>(value >> 16);
                line[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(value >> 8);
                line[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(value);
            }
        }
    }
    return bitmap;
}

unsigned PixelAt(FIBITMAP* bitmap, int x, int y)
{
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y);
    if (FreeImage_GetBPP(bitmap) == 8)
        return line[x];
    return (unsigned(line[3 * x + FI_RGBA_RED]) << 16) | (unsigned(line[3 * x + FI_RGBA_GREEN]) << 8)
        | line[3 * x + FI_RGBA_BLUE];
}

void WriteJpeg(const QString& path, int width, int height, int bpp,
               const std::function<unsigned(int x, int y)>& pixel, int dotsPerInch)
{
    FIBITMAP* bitmap = MakeBitmap(width, height, bpp, pixel);
    // Dots per inch to dots per metre, rounded: 72 dpi gives 72 / 0.0254 = 2834.6, so 2835.
    const auto dpm = static_cast<unsigned>(dotsPerInch / 0.0254 + 0.5);
    FreeImage_SetDotsPerMeterX(bitmap, dpm);
    FreeImage_SetDotsPerMeterY(bitmap, dpm);
    // For JPEG, FreeImage takes the flags argument as the quality, here 95; the result of the save
    // is not checked.
    FreeImage_Save(FIF_JPEG, bitmap, QFile::encodeName(path).constData(), 95);
    FreeImage_Unload(bitmap);
}

TJpegInfo InspectJpeg(const QByteArray& bytes)
{
    TJpegInfo info;
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    // Anything that does not start with the SOI marker FF D8 yields an info with Valid false.
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return info;
    qsizetype i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF)
            return info;
        const int marker = d[i + 1];
        // The big-endian length counts its own two bytes but not the marker, so the segment spans
        // 2 + length bytes from i.
        const int length = (d[i + 2] << 8) | d[i + 3];
        const unsigned char* body = d + i + 4;
        if (i + 2 + length > n)
            return info;
        // SOF0 (baseline) or SOF2 (progressive): after the precision byte come height, width and
        // the component count, then three bytes per component, whose middle byte is the sampling
        // factor.
        if (marker == 0xC0 || marker == 0xC2) {
            info.Baseline = marker == 0xC0;
            info.Progressive = marker == 0xC2;
            info.Height = (body[1] << 8) | body[2];
            info.Width = (body[3] << 8) | body[4];
            info.Components = body[5];
            for (int c = 0; c < info.Components; ++c)
                info.Sampling.push_back(body[6 + 3 * c + 1]);
        } else if (marker == 0xDB) {
            // Each 8-bit table is one precision/id byte plus 64 values; a DQT of length 132 holds
            // two tables, read at k = 0 and k = 65.
            for (int k = 0; k + 65 <= length - 2; k += 65) {
                std::vector<int> table(body + k + 1, body + k + 65);
                info.Quant.push_back(table);
            }
        } else if (marker == 0xE0 && length >= 16 && std::memcmp(body, "JFIF", 5) == 0) {
            info.Jfif = true;
            // In the JFIF header, body[7] is the density unit and body[8..9] the horizontal
            // density.
            info.JfifUnits = body[7];
            info.JfifXDensity = (body[8] << 8) | body[9];
        } else if (marker == 0xE1) {
            info.Exif = true;
        } else if (marker == 0xE2) {
            info.Icc = true;
        } else if (marker == 0xFE) {
            info.Comment = true;
        } else if (marker == 0xDA) {
            // Reaching the start of scan is what marks the stream valid; the entropy-coded data
            // after it is not walked.
            info.Valid = true;
            return info;
        }
        i += 2 + length;
    }
    return info;
}

QByteArray WithExifOrientation(const QByteArray& jpeg, int orientation)
{
    // "Exif\0\0", then a little-endian TIFF header with one IFD holding tag 0x0112.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff += QByteArray("\x01\0", 2);                                   // one entry
    tiff += QByteArray("\x12\x01\x03\0\x01\0\0\0", 8);                 // orientation, SHORT, 1
    // The orientation fills the low byte of the four-byte value field; with the three zero bytes
    // after it, a little-endian SHORT reads it back for values 0 to 255.
    tiff += static_cast<char>(orientation);
    tiff += QByteArray("\0\0\0", 3);
    tiff += QByteArray("\0\0\0\0", 4);                                 // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The TIFF part is 26 bytes, so the payload is 32; the length field adds its own 2, giving 34.
    const int length = static_cast<int>(payload.size()) + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += payload;
    // The segment goes right after the two SOI bytes, ahead of every other segment.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

std::vector<int> ScaledStandardTable(bool chroma, int quality)
{
    static const int luma[64] = {
        16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
        14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
        18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int chromaTable[64] = {
        17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    static const int zigzag[64] = {
        0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // The libjpeg quality scaling: quality 25 gives 5000 / 25 = 200 percent, and quality 95 gives
    // 200 - 190 = 10 percent.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> table(64);
    for (int k = 0; k < 64; ++k) {
        // zigzag[k] is the natural index of the k-th zigzag position, so the result comes out in
        // zigzag order, as DQT stores it.
        const int base = (chroma ? chromaTable : luma)[zigzag[k]];
        // A rounded percentage of the base value, kept within 1..255: a base of 40 at quality 95
        // gives (400 + 50) / 100 = 4.
        table[static_cast<std::size_t>(k)] = std::clamp((base * scale + 50) / 100, 1, 255);
    }
    return table;
}
