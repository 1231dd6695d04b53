#pragma once
// Turns the recognised lines of one product card into a product draft: the name, the regular
// and activity price in integer cents, the sales text and count, the picture reference and a
// confidence. It knows how the platform's cards look and how recognition misreads them
// (labels before names, selling copy among name lines, a struck price read with a minus
// sign, a per-item slash read as a digit, grouped digits, sales written with 万 or 千).
// Money is exact decimal arithmetic on the digits; no floating point touches a price.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/ProductNameSanitizer.hpp"
#include "storage/CollectionModels.hpp"

namespace zintaro {

class ProductFieldParserError : public std::exception {
public:
    enum class Case { missingName, missingRegularPrice, missingActivityPrice, invalidPrice };
    explicit ProductFieldParserError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* caseName() const;
    const char* what() const noexcept override { return caseName(); }
    bool operator==(const ProductFieldParserError& o) const { return case_ == o.case_; }

private:
    Case case_;
};

// The card-parsing port of the screen recogniser.
class ProductDraftParsing {
public:
    virtual ~ProductDraftParsing() = default;
    // Throws ProductFieldParserError; nothing of a failed card is returned.
    virtual ProductDraft parse(const RecognizedCard& card, const std::string& category,
                               const StoredProductImage& image) const = 0;
};

class ProductFieldParser final : public ProductDraftParsing {
public:
    ProductFieldParser() = default;

    ProductDraft parse(const RecognizedCard& card, const std::string& category,
                       const StoredProductImage& image) const override;

    // The name stored for these name lines, in reading order (labels, selling copy and known
    // misreadings taken out, white space removed); none when nothing usable is left. The one
    // name rule of every engine.
    static std::optional<std::string> storedName(const std::vector<RecognizedLine>& nameLines);

    // The text without a leading section heading (compared without white space, lower-cased,
    // the full-width slash read as "/"), when something readable is left; else the text unchanged.
    static std::string removingConfirmedHeadingPrefix(std::string_view heading, std::string_view text);
};

}  // namespace zintaro
