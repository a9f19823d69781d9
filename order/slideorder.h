#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

using TSlideOrder = std::vector<int32_t>;

// 0, 1, ..., totalImages; empty for a negative total.
TSlideOrder BuildSlideOrder(int32_t totalImages);

// For i = 0..n, swaps entry i with entry j drawn from 0..n-1 (0 when n is 0). Not a
// uniform shuffle, and deliberately so: the highest number never stays last, and
// orders saved by earlier versions were made the same way.
// `draw(n)` returns an integer from 0 to n-1.
void ShuffleSlideOrder(TSlideOrder& order, int32_t n, const std::function<int32_t(int32_t)>& draw);

// The order file: the entries as little-endian 32-bit integers, nothing else. The file
// is replaced whole (see WriteFileWhole), never left half-written.
void SaveSlideOrder(const QString& path, const TSlideOrder& order);

struct TLoadedOrder {
    TSlideOrder Entries;
    bool Truncated = false;  // a partial entry followed the whole ones
};
// Raises "Cannot open file ..." naming the path and the system's reason.
TLoadedOrder LoadSlideOrder(const QString& path);

// The process's generator, seeded once from a high-resolution clock at start-up.
void SeedRandom();
int32_t RandomBelow(int32_t n);
