#pragma once
// The store the simulator shows, read from a catalogue JSON file (format in README.md).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirrorsim {

struct Product {
    std::string id;
    std::string name;
    long long priceCents = 0;
    std::optional<long long> activityPriceCents;
    std::string sales;
    std::optional<std::string> promotion;
    unsigned long long pictureSeed = 0;
};

struct Secondary {
    std::string name;
    std::vector<Product> products;
};

struct Primary {
    std::string name;
    bool special = false;
    // Either secondaries (shown as chips and sections) or a flat product list.
    std::vector<Secondary> secondaries;
    std::vector<Product> products;
};

struct Catalogue {
    std::string storeName;
    int reviewCount = 0;
    std::vector<Primary> primaries;
};

class CatalogueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Catalogue loadCatalogue(const std::string& path);
Catalogue parseCatalogue(const std::string& text);

// "¥12.9", "¥12", "¥12.95": how the app prints a price.
std::string priceText(long long cents);

}  // namespace mirrorsim
