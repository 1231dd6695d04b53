#pragma once
// Store screens drawn with Qt (offscreen) from a generated catalogue, with the text of every
// line and where it was drawn: the ground truth for the accuracy measurement.

#include <string>
#include <vector>

#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"

namespace zintaro::bench {

enum class TruthKind { title, tab, category, chip, heading, name, prominentPrice, struckPrice, sales, promotion, pageWord, other };
const char* caseName(TruthKind kind);

struct TruthLine {
    std::string text;
    TruthKind kind;
    NormalizedRect box;  // unit coordinates of the screen, origin top left
    int product = -1;    // index into the catalogue for card lines
    bool fullyVisible = true;
};

enum class ScreenKind { storePage, list, detail, risk, loading, disconnected };
const char* caseName(ScreenKind kind);

struct Screen {
    ScreenKind kind;
    BgraImage image;
    std::vector<TruthLine> truth;
    std::vector<std::string> pageWords;  // words that must be read on this screen
};

struct Product {
    std::vector<std::string> nameLines;  // as wrapped on the card
    std::string prominentPrice;          // "¥12.9"
    std::string struckPrice;             // empty when none
    std::string sales;
    std::string promotion;  // empty when none
    int primary = 0;
    int secondary = 0;
};

struct Catalogue {
    std::string storeName;
    std::vector<std::string> primaries;
    std::vector<std::vector<std::string>> secondaries;  // by primary; "全部" first
    std::vector<Product> products;
};

// The unit regions a list screen is read in (as the screen recogniser asks).
struct ListRegions {
    NormalizedRect category{0, 0.24, 0.24, 0.76};
    NormalizedRect list{0.24, 0.30, 0.76, 0.70};
    NormalizedRect chips{0.24, 0.24, 0.76, 0.06};
};

Catalogue generateCatalogue(int productCount, unsigned seed);
// Every screen kind; list screens scroll through every primary so that each card is fully
// visible on at least one screen.
std::vector<Screen> renderScreens(Catalogue& catalogue);

}  // namespace zintaro::bench
