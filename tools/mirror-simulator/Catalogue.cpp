#include "Catalogue.hpp"

#include "support/AtomicFile.hpp"
#include "support/Json.hpp"

#include <set>

namespace mirrorsim {
namespace {

using zintaro::Json;

Product parseProduct(const Json& value, std::set<std::string>& ids) {
    if (!value.is_object()) throw CatalogueError("a product is not an object");
    Product product;
    product.id = zintaro::requireString(value, "id");
    product.name = zintaro::requireString(value, "name");
    if (product.id.empty() || product.name.empty()) throw CatalogueError("a product has an empty id or name");
    if (!ids.insert(product.id).second) throw CatalogueError("duplicate product id " + product.id);
    product.priceCents = static_cast<long long>(zintaro::requireNumber(value, "priceCents"));
    if (product.priceCents <= 0) throw CatalogueError("product " + product.id + " has no positive price");
    if (value.contains("activityPriceCents") && !value["activityPriceCents"].is_null()) {
        long long activity = static_cast<long long>(zintaro::requireNumber(value, "activityPriceCents"));
        if (activity <= 0) throw CatalogueError("product " + product.id + " has a bad activity price");
        product.activityPriceCents = activity;
    }
    product.sales = zintaro::requireString(value, "sales");
    if (value.contains("promotion") && !value["promotion"].is_null())
        product.promotion = zintaro::requireString(value, "promotion");
    if (value.contains("pictureSeed"))
        product.pictureSeed = static_cast<unsigned long long>(zintaro::requireNumber(value, "pictureSeed"));
    return product;
}

std::vector<Product> parseProducts(const Json& object, std::set<std::string>& ids) {
    std::vector<Product> products;
    if (!object.contains("products")) return products;
    const Json& list = object["products"];
    if (!list.is_array()) throw CatalogueError("products is not an array");
    for (const Json& item : list) products.push_back(parseProduct(item, ids));
    return products;
}

}  // namespace

Catalogue parseCatalogue(const std::string& text) {
    Json root;
    try {
        root = zintaro::parseJson(text);
    } catch (const zintaro::JsonError& error) {
        throw CatalogueError(std::string("catalogue is not JSON: ") + error.what());
    }
    try {
        if (!root.is_object() || !root.contains("store") || !root["store"].is_object())
            throw CatalogueError("catalogue has no store object");
        Catalogue catalogue;
        catalogue.storeName = zintaro::requireString(root["store"], "name");
        if (root["store"].contains("reviewCount"))
            catalogue.reviewCount = static_cast<int>(zintaro::requireNumber(root["store"], "reviewCount"));
        if (!root.contains("primaries") || !root["primaries"].is_array() || root["primaries"].empty())
            throw CatalogueError("catalogue has no primaries");
        std::set<std::string> ids;
        for (const Json& item : root["primaries"]) {
            Primary primary;
            primary.name = zintaro::requireString(item, "name");
            if (item.contains("special")) primary.special = zintaro::requireBool(item, "special");
            if (item.contains("secondaries")) {
                if (!item["secondaries"].is_array()) throw CatalogueError("secondaries is not an array");
                for (const Json& sec : item["secondaries"]) {
                    Secondary secondary;
                    secondary.name = zintaro::requireString(sec, "name");
                    secondary.products = parseProducts(sec, ids);
                    primary.secondaries.push_back(std::move(secondary));
                }
            }
            primary.products = parseProducts(item, ids);
            if (!primary.secondaries.empty() && !primary.products.empty())
                throw CatalogueError("primary " + primary.name + " has both secondaries and products");
            catalogue.primaries.push_back(std::move(primary));
        }
        return catalogue;
    } catch (const zintaro::JsonError& error) {
        throw CatalogueError(std::string("catalogue: ") + error.what());
    }
}

Catalogue loadCatalogue(const std::string& path) {
    std::string text;
    try {
        text = zintaro::readWholeFile(path);
    } catch (const std::exception& error) {
        throw CatalogueError("cannot read catalogue " + path + ": " + error.what());
    }
    return parseCatalogue(text);
}

std::string priceText(long long cents) {
    std::string text = "¥" + std::to_string(cents / 100);
    long long fraction = cents % 100;
    if (fraction == 0) return text;
    if (fraction % 10 == 0) return text + "." + std::to_string(fraction / 10);
    return text + "." + (fraction < 10 ? "0" : "") + std::to_string(fraction);
}

}  // namespace mirrorsim
