// Scans a generated tree of small JPEG files into a fresh catalogue and reports files
// per second, and how long the event loop went without a turn (the window's
// responsiveness) while the scan ran.
// Usage: bench_scan [file count, default 100000] [work folder, default a temporary one]
#include "app/form1.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::optional<QTemporaryDir> temporary;
    QString work;
    if (argc > 2) {
        work = QString::fromLocal8Bit(argv[2]);
    } else {
        temporary.emplace();
        work = temporary->path();
    }
    QDir(work).mkpath(QStringLiteral("program"));
    QFile::copy(QStringLiteral(VISTREL_TEMPLATE), work + QStringLiteral("/program/images.empty.sqlite3"));

    // 100 files a folder, ten folders a level: a tree like a photo archive's.
    const QByteArray jpeg = [] {
        QFile logo(QStringLiteral(VISTREL_FILES_DIR "/logo.jpg"));
        logo.open(QIODevice::ReadOnly);
        return logo.readAll();
    }();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const int folder = i / 100;
        const QString dir = work + QStringLiteral("/tree/%1/%2").arg(folder / 10).arg(folder % 10);
        if (i % 100 == 0)
            QDir().mkpath(dir);
        QFile file(dir + QStringLiteral("/img%1.jpg").arg(i));
        file.open(QIODevice::WriteOnly);
        file.write(jpeg);
    }
    std::printf("generated %d files in %.1f s\n", count, clock.elapsed() / 1000.0);

    TForm1 model(TAppPaths::InFolder(work + QStringLiteral("/program")));
    model.SetText(TForm1::edtMyIP, QStringLiteral("192.0.2.50"));
    model.SetFlag(TForm1::cbLogFile, false);
    model.FirstShow();
    model.SetText(TForm1::edtImagesPath, work + QStringLiteral("/tree"));

    // A timer as the window would have: the longest gap between its turns is how long
    // the operator could wait for a click to be handled.
    qint64 last = 0, longest = 0, turns = 0;
    QElapsedTimer loop;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = loop.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        ++turns;
    });
    tick.start();
    loop.start();
    clock.restart();
    const bool ok = model.Invoke([&] { model.Button1Click(); });
    const double seconds = clock.elapsed() / 1000.0;
    longest = std::max(longest, loop.elapsed() - last);
    std::printf("scan %s: %d files in %.2f s = %.0f files/s; longest gap between event-loop turns %lld ms (%lld turns)\n",
                ok ? "ok" : "FAILED", static_cast<int>(model.TotalImages), seconds,
                model.TotalImages / seconds, static_cast<long long>(longest), static_cast<long long>(turns));
    return ok ? 0 : 1;
}
