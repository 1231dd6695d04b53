"""The exported rows of a collection against the simulator's ground truth: which products a run
must collect, how the collector stores their names and categories, recall, precision and
duplicates. Standard library only."""

PRESALE = "预售"
# Leading tags the collector leaves out of a name, as the generator writes them.
NAME_TAGS = ("【冰镇】", "【冷藏】", "【时令】", "网红热销：")


def passed_over_primary(name):
    n = "".join(name.split()).lower()
    return n == "推荐" or "神价" in n or "活动" in n or PRESALE in n


def stored_name(product):
    """The name as the collector stores it: the card's lines without white space, the "…" of a cut
    name or a leading tag."""
    name = "".join("".join(product.get("nameLines") or [product["name"]]).split()).rstrip("…")
    for tag in NAME_TAGS:
        if name.startswith(tag):
            return name[len(tag):]
    return name


def stored_category(label):
    """A category label as the collector stores it: without emoji."""
    kept = "".join(c for c in label if ord(c) < 0x1F000 and c != "\ufe0f")
    return " ".join(kept.split())


def cents(yuan):
    return None if yuan is None else int(round(float(yuan) * 100))


def compare(truth, book):
    """Recall, precision and duplicates of the exported rows against the ground truth."""
    required, optional = {}, {}
    for p in truth["products"]:
        path = p["categoryPath"]
        primary = stored_category(path[0])
        secondary = stored_category(path[1]) if len(path) > 1 else ""
        if p["special"] or passed_over_primary(primary):
            continue
        row = (primary, secondary, stored_name(p), p["priceCents"], p["activityPriceCents"], p["sales"])
        # A presale section inside a regular primary may be collected but is not required.
        target = optional if PRESALE in secondary else required
        target[row] = target.get(row, 0) + 1

    exported = [(r["primary"], r["secondary"], r["name"], cents(r["price"]), cents(r["activity"]), r["sales"])
                for r in book["products"]]
    left_required, left_optional = dict(required), dict(optional)
    correct = 0
    for row in exported:
        for pool in (left_required, left_optional):
            if pool.get(row, 0) > 0:
                pool[row] -= 1
                correct += 1
                break
    expected = sum(required.values())
    found = expected - sum(left_required.values())
    # A category is collected when a row of it was found.
    categories_expected = {row[:2] for row in required}
    categories_found = {row[:2] for row, n in required.items() if left_required[row] < n}

    categories = {}
    for row in exported:
        categories.setdefault(row[2:], set()).add(row[:2])
    duplicates = sum(len(c) - 1 for c in categories.values() if len(c) > 1)
    wrong = wrong_rows(exported, required, optional)
    # Wrong rows whose product is right but whose category is not, as against misread text.
    known = {row[2:] for source in (required, optional) for row in source}
    misfiled = sum(1 for row in wrong if row[2:] in known)
    return {
        "expected": expected,
        "optionalPresale": sum(optional.values()),
        "exportedRows": len(exported),
        "distinct": len(categories),
        "correct": correct,
        "found": found,
        "recall": found / expected if expected else float("nan"),
        "precision": correct / len(exported) if exported else float("nan"),
        "duplicates": duplicates,
        "missing": [r for r, n in left_required.items() for _ in range(n)],
        "categoriesExpected": len(categories_expected),
        "categoriesMissing": sorted(categories_expected - categories_found),
        "wrong": wrong,
        "misfiled": misfiled,
    }


def wrong_rows(exported, required, optional):
    pool = {}
    for source in (required, optional):
        for row, n in source.items():
            pool[row] = pool.get(row, 0) + n
    wrong = []
    for row in exported:
        if pool.get(row, 0) > 0:
            pool[row] -= 1
        else:
            wrong.append(row)
    return wrong
