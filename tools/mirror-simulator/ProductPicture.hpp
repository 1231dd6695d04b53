#pragma once
// Procedural product pictures: smooth, deterministic, and different for every seed.

#include <QImage>

namespace mirrorsim {

// A picture of width x height for the seed; the same arguments give the same pixels. Seeds
// that differ in their low 16 bits give pictures whose difference hashes lie far apart.
QImage productPicture(unsigned long long seed, int width, int height);

}  // namespace mirrorsim
