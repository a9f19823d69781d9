/*
 * Decodes slide pictures from files with FreeImage, scales them and encodes them again.
 * LoadPicture first reads only the frame header to check the size and EXIF orientation. It then
 * decodes through stdio callbacks, at the reduced JPEG scale DecodeScale picks when that is
 * allowed. ResizePicture scales by area averaging or nearest neighbour, and EncodePicture writes
 * the result into memory. TPicture owns each FreeImage bitmap and unloads it when it is destroyed
 * or assigned over.
 */
#include "web/picture.h"

#include "app/exception.h"
#include "app/regularfile.h"

#include <QFile>

#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// The registry of codecs by upper-case extension.
FREE_IMAGE_FORMAT CodecFor(const QString& fileName)
{
    // The extension is whatever follows the last dot of the whole path. A name without a dot, or
    // with a dot only in a folder name, therefore gives FIF_UNKNOWN.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? fileName.mid(dot + 1).toUpper() : QString();
    if (extension == QLatin1String("JPG") || extension == QLatin1String("JPEG"))
        return FIF_JPEG;
    if (extension == QLatin1String("PNG"))
        return FIF_PNG;
    if (extension == QLatin1String("TIF") || extension == QLatin1String("TIFF"))
        return FIF_TIFF;
    if (extension == QLatin1String("PPM"))
        return FIF_PPM;
    if (extension == QLatin1String("PGM"))
        return FIF_PGM;
    if (extension == QLatin1String("PBM"))
        return FIF_PBM;
    return FIF_UNKNOWN;
}

QString CodecName(FREE_IMAGE_FORMAT format)
{
    // Used only in error messages, and FIF_UNKNOWN is never passed to the library.
    const char* name = format == FIF_UNKNOWN ? nullptr : FreeImage_GetFormatFromFIF(format);
    return name ? QString::fromLatin1(name) : QStringLiteral("unknown");
}

// This and the next two functions adapt stdio to FreeImageIO, and the handle is the FILE* that
// LoadPicture opened. No write callback is given because these are only used for decoding.
unsigned DLL_CALLCONV ReadFile(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<FILE*>(handle)));
}

int DLL_CALLCONV SeekFile(fi_handle handle, long offset, int origin)
{
    return std::fseek(static_cast<FILE*>(handle), offset, origin);
}

long DLL_CALLCONV TellFile(fi_handle handle)
{
    return std::ftell(static_cast<FILE*>(handle));
}

// JPEG stores such a picture directly, so EncodePicture does not convert it.
bool IsGreyscale8(FIBITMAP* bitmap)
{
    return FreeImage_GetBPP(bitmap) == 8 && FreeImage_GetColorType(bitmap) == FIC_MINISBLACK;
}

// Per destination index: the source indices it covers and how much of each.
struct TSpan {
    // Index of the first source pixel. Weights[k] belongs to source pixel First + k.
    int First = 0;
    std::vector<double> Weights;
};

// The source covers `extent` pixels from `start` (in pixels of the source): all of
// it for a full decode; for a scaled decode the partial block at the picture's end is
// only part of a pixel.
std::vector<TSpan> BoxSpans(int source, double start, double extent, int target)
{
    // Destination pixel i covers the source from start + i * scale, and each source pixel it
    // touches is weighted by overlap / scale, so the weights of a span inside the source sum to 1.
    // For 4 source pixels onto 3, scale is 4/3: pixel 0 takes 0.75 and 0.25 of pixels 0 and 1, and
    // pixel 1 takes 0.5 each of pixels 1 and 2.
    std::vector<TSpan> spans(static_cast<std::size_t>(target));
    const double scale = extent / target;
    for (int i = 0; i < target; ++i) {
        const double from = start + i * scale, to = start + (i + 1) * scale;
        TSpan& span = spans[static_cast<std::size_t>(i)];
        span.First = static_cast<int>(from);
        // The 1e-9 leaves out a pixel the span only touches at its end edge. The minimum keeps the
        // index inside the source.
        const int last = std::min(source - 1, static_cast<int>(to - 1e-9));
        for (int j = span.First; j <= last; ++j) {
            const double overlap = std::min(to, j + 1.0) - std::max(from, static_cast<double>(j));
            span.Weights.push_back(overlap / scale);
        }
    }
    return spans;
}

void AreaAverage24(FIBITMAP* source, FIBITMAP* target, double extentX, double extentY)
{
    // The filter is separable: each source row is first averaged across into floats, then each
    // destination row is a weighted sum of those rows.
    const int sw = static_cast<int>(FreeImage_GetWidth(source));
    const int sh = static_cast<int>(FreeImage_GetHeight(source));
    const int tw = static_cast<int>(FreeImage_GetWidth(target));
    const int th = static_cast<int>(FreeImage_GetHeight(target));
    // Rows are stored bottom-up: a partial last row of the picture is the first one.
    const std::vector<TSpan> columns = BoxSpans(sw, 0.0, extentX > 0 ? extentX : sw, tw);
    // With sh 4 and extentY 3.5, the rows start at 0.5, so scanline 0 contributes only half a
    // pixel.
    const std::vector<TSpan> rows = extentY > 0 ? BoxSpans(sh, sh - extentY, extentY, th) : BoxSpans(sh, 0.0, sh, th);

    // Each source row is scaled across once and kept while destination rows use it.
    std::vector<float> rowCache;
    // The cache holds the horizontally scaled source rows cachedFirst to cachedFirst + cachedCount
    // - 1, each tw * 3 floats. A value of -1 means the cache is empty.
    int cachedFirst = -1;
    int cachedCount = 0;
    auto horizontal = [&](int y, float* out) {
        const BYTE* line = FreeImage_GetScanLine(source, y);
        for (int x = 0; x < tw; ++x) {
            const TSpan& span = columns[static_cast<std::size_t>(x)];
            float b = 0, g = 0, r = 0;
            for (std::size_t k = 0; k < span.Weights.size(); ++k) {
                // Three bytes per pixel, and every channel is averaged the same way, so the order
                // of the channels does not matter.
                const BYTE* p = line + 3 * (span.First + static_cast<int>(k));
                const float w = static_cast<float>(span.Weights[k]);
                b += w * p[0];
                g += w * p[1];
                r += w * p[2];
            }
            out[3 * x] = b;
            out[3 * x + 1] = g;
            out[3 * x + 2] = r;
        }
    };

    std::vector<float> accumulator(static_cast<std::size_t>(tw) * 3);
    for (int y = 0; y < th; ++y) {
        const TSpan& span = rows[static_cast<std::size_t>(y)];
        const int count = static_cast<int>(span.Weights.size());
        // Consecutive destination rows share source rows. A new window therefore copies every row
        // the old one already holds and scales across only the rows it lacks.
        if (span.First != cachedFirst || count != cachedCount) {
            std::vector<float> next(static_cast<std::size_t>(count) * tw * 3);
            for (int k = 0; k < count; ++k) {
                const int sourceRow = span.First + k;
                const int cachedIndex = sourceRow - cachedFirst;
                float* out = next.data() + static_cast<std::size_t>(k) * tw * 3;
                if (cachedFirst >= 0 && cachedIndex >= 0 && cachedIndex < cachedCount)
                    std::copy_n(rowCache.data() + static_cast<std::size_t>(cachedIndex) * tw * 3, tw * 3, out);
                else
                    horizontal(sourceRow, out);
            }
            rowCache.swap(next);
            cachedFirst = span.First;
            cachedCount = count;
        }
        std::fill(accumulator.begin(), accumulator.end(), 0.0f);
        for (int k = 0; k < count; ++k) {
            const float w = static_cast<float>(span.Weights[static_cast<std::size_t>(k)]);
            const float* in = rowCache.data() + static_cast<std::size_t>(k) * tw * 3;
            for (int i = 0; i < tw * 3; ++i)
                accumulator[static_cast<std::size_t>(i)] += w * in[i];
        }
        BYTE* out = FreeImage_GetScanLine(target, y);
        for (int i = 0; i < tw * 3; ++i) {
            // Adding 0.5 before the truncating cast rounds to the nearest value, and the clamp
            // keeps float error within 0 to 255.
            const float v = accumulator[static_cast<std::size_t>(i)] + 0.5f;
            out[i] = static_cast<BYTE>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

void NearestNeighbour(FIBITMAP* source, FIBITMAP* target)
{
    // The sizes are 64-bit so that y * sh and x * sw cannot overflow. The floor picks source rows
    // 0, 2, 5 and 7 when 10 rows become 4.
    const int64_t sw = FreeImage_GetWidth(source), sh = FreeImage_GetHeight(source);
    const int64_t tw = FreeImage_GetWidth(target), th = FreeImage_GetHeight(target);
    const unsigned bpp = FreeImage_GetBPP(source);
    for (int64_t y = 0; y < th; ++y) {
        const auto sy = static_cast<int>(y * sh / th);
        const BYTE* in = FreeImage_GetScanLine(source, sy);
        BYTE* out = FreeImage_GetScanLine(target, static_cast<int>(y));
        for (int64_t x = 0; x < tw; ++x) {
            const auto sx = static_cast<unsigned>(x * sw / tw);
            // Byte-aligned depths copy whole pixels. 1- and 4-bit pictures are copied pixel by
            // pixel as palette indices.
            if (bpp >= 8) {
                const unsigned bytes = bpp / 8;
                std::copy_n(in + sx * bytes, bytes, out + x * bytes);
            } else {
                BYTE index = 0;
                FreeImage_GetPixelIndex(source, sx, static_cast<unsigned>(sy), &index);
                FreeImage_SetPixelIndex(target, static_cast<unsigned>(x), static_cast<unsigned>(y), &index);
            }
        }
    }
}

}  // namespace

TPicture::~TPicture()
{
    if (FBitmap)
        FreeImage_Unload(FBitmap);
}

TPicture& TPicture::operator=(TPicture&& other) noexcept
{
    // Self-assignment is skipped because it would unload the bitmap before taking it over.
    if (this != &other) {
        if (FBitmap)
            FreeImage_Unload(FBitmap);
        FBitmap = other.FBitmap;
        other.FBitmap = nullptr;
    }
    return *this;
}

int32_t TPicture::Width() const
{
    return FBitmap ? static_cast<int32_t>(FreeImage_GetWidth(FBitmap)) : 0;
}

int32_t TPicture::Height() const
{
    return FBitmap ? static_cast<int32_t>(FreeImage_GetHeight(FBitmap)) : 0;
}

int TPicture::BitsPerPixel() const
{
    return FBitmap ? static_cast<int>(FreeImage_GetBPP(FBitmap)) : 0;
}

bool InitialisePictureCodecs(QString* reason)
{
    FreeImage_Initialise(FALSE);
    // Only JPEG is checked, for both reading and writing. reason may be null.
    if (FreeImage_FIFSupportsReading(FIF_JPEG) && FreeImage_FIFSupportsWriting(FIF_JPEG))
        return true;
    if (reason)
        *reason = QStringLiteral("The JPEG codec of FreeImage %1 is not available")
                      .arg(QString::fromLatin1(FreeImage_GetVersion()));
    return false;
}

namespace {

// The EXIF orientation (1 to 8) of a JPEG loaded with its metadata; 1 when it has none.
int ExifOrientation(FIBITMAP* bitmap)
{
    FITAG* tag = nullptr;
    // A missing tag, a tag that is not a 16-bit value, or a value outside 1 to 8 all count as no
    // rotation.
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return 1;
    if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1 || !FreeImage_GetTagValue(tag))
        return 1;
    const int value = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
    return value >= 1 && value <= 8 ? value : 1;
}

}  // namespace

TLoadedPicture LoadPicture(const QString& fileName, const TLoadOptions& options)
{
    TLoadedPicture loaded;
    const FREE_IMAGE_FORMAT format = CodecFor(fileName);
    if (format == FIF_UNKNOWN)
        return loaded;
    // Opened for reading only; other readers and writers may share the file.
    const int fd = OpenRegularFile(fileName);
    if (fd < 0)
        return loaded;
    // If fdopen fails, the descriptor is closed here. After that, the fclose in closer releases
    // both the FILE and the descriptor on every return.
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return loaded;
    }
    struct TClose {
        FILE* file;
        ~TClose() { std::fclose(file); }
    } closer{file};
    FreeImageIO io{ReadFile, nullptr, SeekFile, TellFile};

    // The frame header first: its size decides whether and how to decode.
    FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(file), FIF_LOAD_NOPIXELS);
    if (!header)
        return loaded;
    // Orientation is read only for a JPEG with ExifRotate set, so every other file keeps its
    // stored size and never gets JPEG_EXIFROTATE.
    const int orientation = options.ExifRotate && format == FIF_JPEG ? ExifOrientation(header) : 1;
    // Orientations 5 to 8 turn the picture a quarter: its upright width is the stored height.
    const bool turned = orientation >= 5 && orientation <= 8;
    const int64_t width = turned ? FreeImage_GetHeight(header) : FreeImage_GetWidth(header);
    const int64_t height = turned ? FreeImage_GetWidth(header) : FreeImage_GetHeight(header);
    const unsigned bpp = FreeImage_GetBPP(header);
    FreeImage_Unload(header);
    // The product is taken in 64 bits. With the default limit, 12000 x 9000 = 108000000 is
    // refused, and the message states the limit as 100 megapixels because of integer division.
    if (width * height > options.MaxPixels) {
        loaded.Refusal = QStringLiteral("Not decoded, %1 x %2 pixels is over the limit of %3 megapixels: %4")
                             .arg(width).arg(height).arg(options.MaxPixels / 1000000).arg(fileName);
        return loaded;
    }
    // Loading the header moved the file position, so the full load starts again from the
    // beginning. A failed rewind gives an empty result.
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return loaded;

    int flags = 0;
    const int scale = DecodeScale(format, static_cast<int32_t>(width), static_cast<int32_t>(height), bpp,
                                  options.TargetHeight);
    // For example, a 4000 x 3000 picture at scale 4 asks for 1000 in the upper 16 bits.
    if (scale > 1) {
        // FreeImage picks the largest of 1/2, 1/4, 1/8 that keeps the longer side at
        // least this size; this size makes it pick exactly `scale`.
        flags = (static_cast<int>(std::max(width, height) / scale) << 16);
    }
    if (orientation != 1)
        flags |= JPEG_EXIFROTATE;
    FIBITMAP* bitmap = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(file), flags);
    if (!bitmap)
        return loaded;
    // Every metadata model from comments through raw EXIF is cleared and the ICC profile is
    // dropped, so EncodePicture has none of them to write.
    for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model)
        FreeImage_SetMetadata(static_cast<FREE_IMAGE_MDMODEL>(model), bitmap, nullptr, nullptr);
    FreeImage_DestroyICCProfile(bitmap);
    loaded.Picture = TPicture(bitmap);
    // These are the upright sizes before the scaled decode, not the size of the decoded bitmap.
    loaded.StoredWidth = static_cast<int32_t>(width);
    loaded.StoredHeight = static_cast<int32_t>(height);
    loaded.Scale = scale;
    return loaded;
}

int DecodeScale(int format, int32_t width, int32_t height, unsigned bitsPerPixel, int32_t targetHeight)
{
    // Only where the resize would average areas of a colour picture anyway: the
    // scaled decode then differs from a full one by resampling noise alone.
    if (format != FIF_JPEG || bitsPerPixel != 24 || targetHeight < 1 || height < 2 * static_cast<int64_t>(targetHeight))
        return 1;
    // Scales are tried from 8 down, so the strongest reduction that fits wins. Sizes round up as
    // partial blocks do, and more than 1024 pixels must remain so that ResizePicture still
    // averages areas. For 4000 x 3000 to height 600: at 8 it is 500 x 375, too low; at 4 it is
    // 1000 x 750, so 4 is returned.
    for (int scale = 8; scale > 1; scale /= 2) {
        const int64_t scaledWidth = (width + scale - 1) / scale, scaledHeight = (height + scale - 1) / scale;
        if (scaledHeight >= targetHeight && scaledWidth * scaledHeight > 1024)
            return scale;
    }
    return 1;
}

TPicture ResizePicture(const TPicture& source, int32_t width, int32_t height, double extentX, double extentY)
{
    if (width < 1 || height < 1 || source.Empty())
        throw Exception(QStringLiteral("Out of resources"));
    FIBITMAP* from = source.Bitmap();
    const unsigned bpp = FreeImage_GetBPP(from);
    // Same depth and colour masks as the source, so both scaling routines can copy or average byte
    // for byte.
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, static_cast<int>(bpp), FreeImage_GetRedMask(from),
                                          FreeImage_GetGreenMask(from), FreeImage_GetBlueMask(from));
    if (!bitmap)
        throw Exception(QStringLiteral("Out of resources"));
    // target owns the bitmap from here, so it is unloaded if a later step throws, such as a vector
    // allocation in AreaAverage24.
    TPicture target(bitmap);
    // Palettes are copied entry for entry. Pictures deeper than 8 bits report no colours used and
    // skip this.
    if (FreeImage_GetColorsUsed(from) > 0) {
        std::copy_n(FreeImage_GetPalette(from), FreeImage_GetColorsUsed(from), FreeImage_GetPalette(bitmap));
    }
    FreeImage_SetDotsPerMeterX(bitmap, FreeImage_GetDotsPerMeterX(from));
    FreeImage_SetDotsPerMeterY(bitmap, FreeImage_GetDotsPerMeterY(from));

    const int32_t area = static_cast<int32_t>(static_cast<uint32_t>(source.Width()) * static_cast<uint32_t>(source.Height()));
    // This is the same 1024-pixel threshold that DecodeScale requires after a scaled decode.
    if (bpp == 24 && area > 1024)
        AreaAverage24(from, bitmap, extentX, extentY);
    else
        NearestNeighbour(from, bitmap);
    return target;
}

QByteArray EncodePicture(const TPicture& picture, const QString& fileName)
{
    const FREE_IMAGE_FORMAT format = CodecFor(fileName);
    if (format == FIF_UNKNOWN || picture.Empty())
        throw Exception(QStringLiteral("No codec for \"%1\"").arg(fileName));

    FIBITMAP* bitmap = picture.Bitmap();
    TPicture converted;
    int flags = 0;
    if (format == FIF_JPEG) {
        // converted keeps the 24-bit copy alive until the encode is done and unloads it at return.
        // The caller's picture is not changed.
        if (FreeImage_GetBPP(bitmap) != 24 && !IsGreyscale8(bitmap)) {
            converted = TPicture(FreeImage_ConvertTo24Bits(bitmap));
            if (converted.Empty())
                throw Exception(QStringLiteral("JPEG codec: cannot convert the picture to 24 bits"));
            bitmap = converted.Bitmap();
        }
        // Quality 80, FreeImage's defaults otherwise (baseline, 4:2:0, standard Huffman
        // tables). Pictures are loaded without metadata, so only JFIF is written.
        flags = 80;
    }

    FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
    if (!memory)
        throw Exception(QStringLiteral("%1 codec: out of memory").arg(CodecName(format)));
    // For formats other than JPEG the flags stay 0, which means the codec's defaults.
    const BOOL saved = FreeImage_SaveToMemory(format, bitmap, memory, flags);
    BYTE* data = nullptr;
    DWORD size = 0;
    QByteArray bytes;
    // AcquireMemory points into the stream's own buffer, so the bytes are copied out before
    // CloseMemory frees it. A successful save whose memory cannot be acquired returns an empty
    // array.
    if (saved && FreeImage_AcquireMemory(memory, &data, &size))
        bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    FreeImage_CloseMemory(memory);
    if (!saved)
        throw Exception(QStringLiteral("%1 codec failed to encode the picture").arg(CodecName(format)));
    return bytes;
}
