// Times the image response stream on one photo, with and without the resize to 900
// pixels. `--once=resize|plain` builds one stream and exits (for peak-memory
// measurement from outside).
#include "web/mymemorystream.h"
#include "web/picture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

QString Photo;

// Argument 1 builds each stream with the resize to 900 pixels and argument 0 without it; every
// iteration builds the whole body, and body_bytes reports the size from the last one.
void BM_Stream(benchmark::State& state)
{
    const bool resize = state.range(0) != 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        TMyMemoryStream stream(Photo, resize, 900);
        bytes = stream.Data().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
// UseRealTime measures wall-clock time, so work the stream does off the calling thread is counted
// too.
BENCHMARK(BM_Stream)->Arg(1)->Arg(0)->ArgName("resize")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The program's own flags are removed; argv[0] is kept, since the loop starts at 0 and
    // benchmark::Initialize expects the program name first.
    std::vector<char*> rest;
    const char* once = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--photo=", 8) == 0)
            Photo = QString::fromLocal8Bit(argv[i] + 8);
        else if (std::strncmp(argv[i], "--once=", 7) == 0)
            once = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }
    if (Photo.isEmpty()) {
        std::fprintf(stderr, "usage: %s --photo=FILE.jpg [--once=resize|plain] [benchmark flags]\n", argv[0]);
        return 2;
    }
    // Codecs are initialised before either path builds a stream.
    InitialisePictureCodecs(nullptr);
    if (once) {
        // Any value other than "resize" builds the plain stream.
        TMyMemoryStream stream(Photo, std::strcmp(once, "resize") == 0, 900);
        std::printf("%lld bytes\n", static_cast<long long>(stream.Data().size()));
        return 0;
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
