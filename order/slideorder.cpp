/*
 * Builds, shuffles, stores and reloads the slide order, a list of image numbers, and owns the
 * process's random generator. BuildSlideOrder makes the identity order, and ShuffleSlideOrder
 * permutes it with a caller-supplied draw such as RandomBelow. The save and load pair keep the
 * order as raw 32-bit entries.
 */
#include "order/slideorder.h"

#include "app/exception.h"
#include "app/wholefile.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mt19937& Generator()
{
    // Function-local static: one generator for the process, default-seeded until SeedRandom runs.
    static std::mt19937 generator;
    return generator;
}

QString Reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

void SeedRandom()
{
    // The clock's tick count is converted to the generator's seed type, keeping its low bits.
    Generator().seed(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

int32_t RandomBelow(int32_t n)
{
    // A zero or negative bound gives 0 instead of an empty range.
    if (n <= 0)
        return 0;
    return std::uniform_int_distribution<int32_t>(0, n - 1)(Generator());
}

TSlideOrder BuildSlideOrder(int32_t totalImages)
{
    TSlideOrder order;
    if (totalImages >= 0) {
        order.reserve(static_cast<std::size_t>(totalImages) + 1);
        // A 64-bit counter lets a total of INT32_MAX still end the loop. A totalImages of 3 gives
        // 0, 1, 2, 3, four entries.
        for (int64_t i = 0; i <= totalImages; ++i)
            order.push_back(static_cast<int32_t>(i));
    }
    return order;
}

void ShuffleSlideOrder(TSlideOrder& order, int32_t n, const std::function<int32_t(int32_t)>& draw)
{
    if (n < 0)
        return;
    // The order must hold entries 0..n; with n = 5 and only 5 entries, the check throws.
    if (order.size() < static_cast<std::size_t>(n) + 1)
        throw Exception(QStringLiteral("List index out of bounds (%1)").arg(n));
    for (int64_t i = 0; i <= n; ++i) {
        const int32_t j = n > 0 ? draw(n) : 0;
        std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
    }
}

void SaveSlideOrder(const QString& path, const TSlideOrder& order)
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(order.size() * 4));
    for (const int32_t entry : order) {
        const auto value = static_cast<uint32_t>(entry);
        // Low byte first: 258 becomes 02 01 00 00, and -1 becomes FF FF FF FF, which loads back as
        // -1.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(static_cast<char>(value >> shift));
    }
    WriteFileWhole(path, bytes);
}

TLoadedOrder LoadSlideOrder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const TFileDescriptor file(::open(name.constData(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid())
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(path, Reason(errno)));
    QByteArray bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(QStringLiteral("Stream read error"));
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    TLoadedOrder loaded;
    // Only whole entries are kept: a 10-byte file yields two entries and sets Truncated.
    const qsizetype whole = bytes.size() / 4;
    loaded.Entries.reserve(static_cast<std::size_t>(whole));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype k = 0; k < whole; ++k) {
        const unsigned char* p = data + 4 * k;
        const uint32_t value = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        loaded.Entries.push_back(static_cast<int32_t>(value));
    }
    loaded.Truncated = bytes.size() % 4 != 0;
    return loaded;
}
