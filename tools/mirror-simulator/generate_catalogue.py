#!/usr/bin/env python3
"""Writes a random store catalogue for mirror-simulator.

The same seed and options always give the same file. Names, categories and store words come
from the lists in words/ next to this script. Usage:

    generate_catalogue.py --seed 7 --products 120 --output store.json
"""

import argparse
import json
import os
import random
import sys

WORDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "words")


def read_lines(name):
    with open(os.path.join(WORDS, name), encoding="utf-8") as handle:
        return [line.strip() for line in handle if line.strip() and not line.startswith("#")]


def read_categories():
    primaries = {}
    for line in read_lines("categories.txt"):
        primary, secondary, nouns, kind = [part.strip() for part in line.split("/")]
        primaries.setdefault(primary, []).append((secondary, nouns.split(), kind))
    return primaries


def read_store_words():
    words = {}
    for line in read_lines("stores.txt"):
        key, values = line.split(":", 1)
        words[key.strip()] = values.split()
    return words


def quantity(rng, kind):
    # Whole numbers only: a decimal in a name reads as a second price on the detail page.
    if kind == "weight":
        return rng.choice(["500g", "250g", "1kg", "2500g", "约400g", "5斤装", "300g", "2kg", "1500g"])
    if kind == "volume":
        return rng.choice(["250ml×24", "1L", "1800ml", "500ml", "950ml", "5L", "200ml×12", "400g"])
    if kind == "count":
        return rng.choice(["30枚", "10卷", "3包", "6枚", "20枚", "24包"])
    return rng.choice(["550ml×12", "330ml×6", "×12", "500ml×24", "2L", "×6", "5袋装"])


def base_price_cents(rng, kind):
    low, high = {"weight": (390, 8990), "volume": (290, 6990),
                 "count": (590, 3990), "pack": (350, 5990)}[kind]
    cents = rng.randint(low, high)
    # Shelf prices end in 0 or 9 tenths, sometimes whole yuan.
    style = rng.random()
    if style < 0.3:
        return max(100, cents // 100 * 100)
    if style < 0.85:
        return cents // 10 * 10
    return cents // 10 * 10 + 9


def sales_text(rng):
    form = rng.random()
    if form < 0.5:
        return "月售%d" % rng.choice([rng.randint(1, 99), rng.randint(100, 999), rng.randint(1000, 9999)])
    if form < 0.7:
        return "已售%s万+" % rng.choice(["1", "1.5", "2", "3.2", "5", "10"])
    if form < 0.85:
        return "销量%d" % rng.randint(1, 500)
    if form < 0.93:
        return "月售%d+" % rng.choice([100, 200, 500, 1000, 2000])
    return "%d人想买" % rng.randint(1, 99)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.categories = read_categories()
        self.brands = read_lines("brands.txt")
        self.adjectives = read_lines("adjectives.txt")
        self.promotions = read_lines("promotions.txt")
        self.store_words = read_store_words()
        self.next_id = 1
        self.used_names = set()
        self.used_picture_keys = set()

    def product(self, nouns, kind):
        rng = self.rng
        for _ in range(50):
            parts = []
            if rng.random() < 0.45:
                parts.append(rng.choice(self.brands))
            if rng.random() < 0.6:
                parts.append(rng.choice(self.adjectives))
            parts.append(rng.choice(nouns))
            parts.append(quantity(rng, kind))
            name = "".join(parts)
            if name not in self.used_names and len(name) <= 20:
                break
        self.used_names.add(name)
        regular = base_price_cents(rng, kind)
        activity = None
        if rng.random() < 0.4:
            activity = max(50, int(regular * rng.uniform(0.55, 0.92)) // 10 * 10)
            if activity >= regular:
                activity = None
        product = {
            "id": "p%04d" % self.next_id,
            "name": name,
            "priceCents": regular,
            "activityPriceCents": activity,
            "sales": sales_text(rng),
            "promotion": rng.choice(self.promotions) if rng.random() < 0.25 else None,
            "pictureSeed": self.picture_seed(),
        }
        self.next_id += 1
        return product

    def picture_seed(self):
        # The simulator tells pictures apart by a seed's low 16 bits: keep those unique.
        while True:
            seed = self.rng.randint(1, 2**31 - 1)
            if seed & 0xFFFF not in self.used_picture_keys:
                self.used_picture_keys.add(seed & 0xFFFF)
                return seed

    def store_name(self):
        rng = self.rng
        words = self.store_words
        name = rng.choice(words["stems"]) + rng.choice(words["types"])
        if rng.random() < 0.8:
            name += "（%s）" % rng.choice(words["places"])
        return name

    def catalogue(self, product_count, primary_count, specials):
        rng = self.rng
        names = list(self.categories.keys())
        rng.shuffle(names)
        names = names[:max(1, min(primary_count, len(names)))]
        # Spread the products over the regular secondaries, at least two per section.
        sections = []
        for primary in names:
            chosen = list(self.categories[primary])
            rng.shuffle(chosen)
            keep = rng.randint(min(2, len(chosen)), len(chosen))
            sections.append((primary, chosen[:keep]))
        slots = [(p, s) for p, secs in sections for s in secs]
        special_share = max(2, product_count // 12) if specials else 0
        regular_count = max(2 * len(slots), product_count - special_share * len(specials))
        counts = [2] * len(slots)
        for _ in range(regular_count - 2 * len(slots)):
            counts[rng.randrange(len(slots))] += 1
        count_of = {(p, s[0]): c for (p, s), c in zip(slots, counts)}

        primaries = []
        all_kinds = [(nouns, kind) for secs in self.categories.values() for _, nouns, kind in secs]
        for special in specials:
            items = [self.product(*rng.choice(all_kinds)) for _ in range(special_share)]
            primaries.append({"name": special, "special": True, "secondaries": [], "products": items})
        presale_done = False
        for primary, secs in sections:
            entry = {"name": primary, "special": False, "secondaries": [], "products": []}
            if len(secs) >= 3 and rng.random() < 0.15:
                # A primary without chips: one flat list.
                for secondary, nouns, kind in secs:
                    entry["products"] += [self.product(nouns, kind)
                                          for _ in range(count_of[(primary, secondary)])]
            else:
                for secondary, nouns, kind in secs:
                    entry["secondaries"].append({
                        "name": secondary,
                        "products": [self.product(nouns, kind)
                                     for _ in range(count_of[(primary, secondary)])]})
                if specials and not presale_done and "预售" in specials:
                    # One presale chip inside a regular primary.
                    nouns, kind = secs[0][1], secs[0][2]
                    entry["secondaries"].append({
                        "name": "预售", "products": [self.product(nouns, kind) for _ in range(2)]})
                    presale_done = True
            primaries.append(entry)
        # The recommended row comes first, the other special rows between the regular ones.
        ordered = [p for p in primaries if p["name"] == "推荐"]
        regular = [p for p in primaries if not p["special"]]
        others = [p for p in primaries if p["special"] and p["name"] != "推荐"]
        for special in others:
            regular.insert(rng.randint(0, len(regular)), special)
        ordered += regular
        return {
            "store": {"name": self.store_name(), "reviewCount": rng.randint(10, 999)},
            "primaries": ordered,
        }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--products", type=int, default=120, help="approximate product count")
    parser.add_argument("--primaries", type=int, default=8, help="regular primary categories")
    parser.add_argument("--no-specials", action="store_true",
                        help="leave out the 推荐, 神价, 活动 and 预售 rows")
    parser.add_argument("--output", default="-")
    args = parser.parse_args(argv)
    specials = [] if args.no_specials else ["推荐", "神价秒杀", "活动专区", "预售"]
    catalogue = Generator(args.seed).catalogue(args.products, args.primaries, specials)
    text = json.dumps(catalogue, ensure_ascii=False, indent=1) + "\n"
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8") as handle:
            handle.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
